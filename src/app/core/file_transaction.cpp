#include "app/core/file_transaction.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

namespace {

// ---- Temporary names a signal must remove ----------------------------------
//
// A list that only grows, its entries reused: a signal handler walks it
// without a lock while threads take and give back entries.
struct CleanupEntry {
    std::atomic<int> folder{-1};  // set last, cleared first: the name is whole while it is set
    char name[NAME_MAX + 1] = {};
    std::atomic<bool> taken{false};
    CleanupEntry* next = nullptr;
};
std::atomic<CleanupEntry*> cleanup_list{nullptr};

CleanupEntry* remember_temporary(int folder, const std::string& name)
{
    CleanupEntry* entry = cleanup_list.load();
    for (; entry != nullptr; entry = entry->next) {
        bool free = false;
        if (entry->taken.compare_exchange_strong(free, true))
            break;
    }
    if (entry == nullptr) {
        entry = new CleanupEntry;
        entry->taken = true;
        entry->next = cleanup_list.load();
        while (!cleanup_list.compare_exchange_weak(entry->next, entry)) {
        }
    }
    std::snprintf(entry->name, sizeof entry->name, "%s", name.c_str());
    entry->folder.store(folder);
    return entry;
}

void forget_temporary(void*& cleanup)
{
    auto* entry = static_cast<CleanupEntry*>(cleanup);
    if (entry == nullptr)
        return;
    entry->folder.store(-1);
    entry->taken.store(false);
    cleanup = nullptr;
}

// ---- Protected files --------------------------------------------------------

struct Protected {
    dev_t device;
    ino_t inode;
    std::string path;
};
struct {
    std::mutex lock;
    std::vector<Protected> files;
} protected_files;

std::string protection_of(const struct stat& info)
{
    std::lock_guard<std::mutex> hold(protected_files.lock);
    for (const Protected& file : protected_files.files)
        if (file.device == info.st_dev && file.inode == info.st_ino)
            return "Refusing to overwrite " + file.path;
    return "";
}

// ---- Walking a path ----------------------------------------------------------

Result cannot_open(const std::string& path) { return failure("Couldn't open " + path); }
Result refused_link(const std::string& path) { return failure("Refusing to follow the link " + path); }

struct Descriptor {
    int number = -1;
    Descriptor() = default;
    explicit Descriptor(int n) : number(n) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            if (number >= 0)
                close(number);
            number = other.number;
            other.number = -1;
        }
        return *this;
    }
    ~Descriptor()
    {
        if (number >= 0)
            close(number);
    }
    int release()
    {
        const int n = number;
        number = -1;
        return n;
    }
};

int open_folder(int at, const char* name)
{
    return openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The kernel's fs.protected_symlinks rule: a link may be followed when it
// is the user's own, its folder is not both sticky and world-writable, or
// the folder's owner owns the link too.
bool may_follow_link(int folder, const struct stat& link)
{
    if (link.st_uid == geteuid())
        return true;
    struct stat parent;
    if (fstat(folder, &parent) != 0)
        return false;
    const bool shared = (parent.st_mode & S_ISVTX) != 0 && (parent.st_mode & S_IWOTH) != 0;
    return !shared || parent.st_uid == link.st_uid;
}

// A descriptor of this process, open for writing, on the file info
// describes; -1 when none is. Standard output first, then error, then the
// rest, so that a file reached as /dev/stdout is written as standard
// output even where error shares it.
int open_descriptor_of(const struct stat& info)
{
    const auto matches = [&](int descriptor) {
        struct stat open;
        const int flags = fcntl(descriptor, F_GETFL);
        return flags >= 0 && (flags & O_PATH) == 0 && (flags & O_ACCMODE) != O_RDONLY &&
               fstat(descriptor, &open) == 0 && open.st_dev == info.st_dev && open.st_ino == info.st_ino;
    };
    for (int descriptor : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO})
        if (matches(descriptor))
            return descriptor;
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr)
        return -1;
    int found = -1;
    while (const dirent* entry = readdir(listing)) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || number <= STDERR_FILENO || number == dirfd(listing))
            continue;
        if (matches(static_cast<int>(number))) {
            found = static_cast<int>(number);
            break;
        }
    }
    closedir(listing);
    return found;
}

// Where a path ends: the folder it is in and its name there, and what
// stands under that name (exists false: nothing), links followed.
struct Resolved {
    Descriptor folder;
    std::string name;
    bool exists = false;
    struct stat info = {};
    int open_descriptor = -1;  // a descriptor of ours on the file, which is then written through it
};

Result resolve_path(const std::string& path, Resolved& resolved, bool follow_last_link = true)
{
    if (path.empty())
        return cannot_open(path);
    std::deque<std::string> pending;
    const auto add_components = [&](const std::string& text) {
        std::deque<std::string> parts;
        size_t begin = 0;
        while (begin <= text.size()) {
            const size_t slash = text.find('/', begin);
            const size_t end = slash == std::string::npos ? text.size() : slash;
            parts.push_back(text.substr(begin, end - begin));
            begin = end + 1;
        }
        pending.insert(pending.begin(), parts.begin(), parts.end());
    };
    Descriptor folder(open_folder(AT_FDCWD, path[0] == '/' ? "/" : "."));
    if (folder.number < 0)
        return cannot_open(path);
    add_components(path);
    int links = 0;
    while (!pending.empty()) {
        const std::string part = pending.front();
        pending.pop_front();
        const bool last = pending.empty();
        if (part.empty() || part == ".") {
            if (last)
                return cannot_open(path);  // ends in a folder
            continue;
        }
        if (part.size() > NAME_MAX)
            return cannot_open(path);
        struct stat info;
        if (fstatat(folder.number, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !last)
                return cannot_open(path);
            resolved.folder = std::move(folder);
            resolved.name = part;
            resolved.exists = false;
            return success();
        }
        if (S_ISLNK(info.st_mode)) {
            if (!may_follow_link(folder.number, info) || (last && !follow_last_link))
                return refused_link(path);
            if (++links > 40)
                return cannot_open(path);
            // A file of ours reached through a link (/dev/stdout, a
            // /proc/self/fd entry, which names no path that could be
            // walked) is written where it stands.
            struct stat target;
            if (last && fstatat(folder.number, part.c_str(), &target, 0) == 0) {
                const int open = open_descriptor_of(target);
                if (open >= 0) {
                    resolved.folder = std::move(folder);
                    resolved.name = part;
                    resolved.exists = true;
                    resolved.info = target;
                    resolved.open_descriptor = open;
                    return success();
                }
            }
            std::vector<char> text(PATH_MAX + 1);
            const ssize_t length = readlinkat(folder.number, part.c_str(), text.data(), PATH_MAX);
            if (length <= 0)
                return cannot_open(path);
            const std::string next(text.data(), static_cast<size_t>(length));
            if (next[0] == '/') {
                folder = Descriptor(open_folder(AT_FDCWD, "/"));
                if (folder.number < 0)
                    return cannot_open(path);
            }
            add_components(next);
            continue;
        }
        if (last) {
            if (S_ISDIR(info.st_mode))
                return cannot_open(path);
            resolved.folder = std::move(folder);
            resolved.name = part;
            resolved.exists = true;
            resolved.info = info;
            if (S_ISREG(info.st_mode))
                resolved.open_descriptor = open_descriptor_of(info);
            return success();
        }
        if (!S_ISDIR(info.st_mode))
            return cannot_open(path);
        Descriptor inner(open_folder(folder.number, part.c_str()));
        if (inner.number < 0)
            return cannot_open(path);
        folder = std::move(inner);
    }
    return cannot_open(path);
}

// ---- Making the new file -----------------------------------------------------

// ".NAME.XXXXXX" beside name, cut short to stay within the name-length limit.
std::string temporary_name_for(int folder, const std::string& name)
{
    static thread_local std::mt19937_64 random(std::random_device{}() ^ static_cast<uint64_t>(getpid()));
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const long limit = fpathconf(folder, _PC_NAME_MAX);
    const size_t most = static_cast<size_t>(limit > 8 ? limit : 255) - 8;  // "." and ".XXXXXX"
    std::string temporary = "." + name.substr(0, std::min(name.size(), most)) + ".";
    for (int i = 0; i < 6; ++i)
        temporary += letters[random() % (sizeof letters - 1)];
    return temporary;
}

// The permissions (and, where the process may set them, the owner and
// group) of the file replaced, or those a plain creation would give.
void give_permissions(int descriptor, const Resolved& resolved)
{
    if (resolved.exists) {
        // The owner first: a change of owner clears the set-ID bits.
        if (resolved.info.st_uid != geteuid() || resolved.info.st_gid != getegid())
            (void)fchown(descriptor, resolved.info.st_uid, resolved.info.st_gid);
        fchmod(descriptor, resolved.info.st_mode & 07777);
        return;
    }
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(descriptor, 0666 & ~mask);
}

// A name of its own beside name, given to the nameless file at descriptor
// (or, with nameless false, to a file made under it): false when none can.
bool name_new_file(TransactionFile& file, int descriptor, bool nameless, int& made)
{
    for (int tries = 0; tries < 100; ++tries) {
        const std::string name = temporary_name_for(file.folder, file.name);
        // Remembered before it exists: a signal in between removes nothing.
        file.cleanup = remember_temporary(file.folder, name);
        bool done;
        if (nameless) {
            const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
            done = linkat(AT_FDCWD, self.c_str(), file.folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
                   (errno == ENOENT && linkat(descriptor, "", file.folder, name.c_str(), AT_EMPTY_PATH) == 0);
        } else {
            made = openat(file.folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            done = made >= 0;
        }
        if (done) {
            file.temporary_name = name;
            return true;
        }
        const int error = errno;
        forget_temporary(file.cleanup);
        if (error != EEXIST)
            return false;
    }
    return false;
}

// Puts the sealed file into place. RENAME_EXCHANGE keeps the earlier file
// under the temporary name, so that a failed group can swap it back; where
// there was none (or the file system can't swap), a plain rename.
enum class Moved { failed, exchanged, renamed };
Moved move_into_place(const TransactionFile& file)
{
    // A folder that has come to stand where the file goes is never swapped
    // out of the way.
    struct stat info;
    if (fstatat(file.folder, file.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
        return Moved::failed;
    if (renameat2(file.folder, file.temporary_name.c_str(), file.folder, file.name.c_str(), RENAME_EXCHANGE) == 0)
        return Moved::exchanged;
    if (errno != ENOENT && errno != EINVAL)
        return Moved::failed;
    return renameat(file.folder, file.temporary_name.c_str(), file.folder, file.name.c_str()) == 0 ? Moved::renamed
                                                                                                   : Moved::failed;
}

void close_folder(TransactionFile& file)
{
    if (file.folder >= 0)
        close(file.folder);
    file.folder = -1;
}

// ---- Signals -------------------------------------------------------------------

const int asynchronous_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
                                    SIGALRM, SIGVTALRM, SIGPROF, SIGXFSZ};
const int fault_signals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

void end_after_fault(int signal_number)
{
    remove_unfinished_files();
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

}  // namespace

Result open_transaction_file(TransactionFile& file, const std::string& path, int& descriptor, bool follow_link)
{
    discard_transaction_file(file);
    file = {};
    file.shown_path = path;
    descriptor = -1;
    if (path == "-") {
        struct stat info;
        if (fstat(STDOUT_FILENO, &info) == 0)
            if (const std::string refused = protection_of(info); !refused.empty())
                return failure(refused);
        file.in_place = true;
        descriptor = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        return descriptor < 0 ? cannot_open(path) : success();
    }
    Resolved resolved;
    if (const Result walked = resolve_path(path, resolved, follow_link); !walked.ok)
        return walked;
    if (resolved.exists)
        if (const std::string refused = protection_of(resolved.info); !refused.empty())
            return failure(refused);
    if (resolved.open_descriptor >= 0) {
        // Where it stands: an append stays an append, and several exports
        // into one redirection keep every byte.
        file.in_place = true;
        descriptor = fcntl(resolved.open_descriptor, F_DUPFD_CLOEXEC, 3);
        return descriptor < 0 ? cannot_open(path) : success();
    }
    if (resolved.exists && !S_ISREG(resolved.info.st_mode)) {
        file.in_place = true;
        descriptor = openat(resolved.folder.number, resolved.name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        return descriptor < 0 ? cannot_open(path) : success();
    }
    // The rename would replace a read-only file regardless, but read-only
    // says "keep this" -- even to root, who may write anything.
    if (resolved.exists && ((resolved.info.st_mode & 0222) == 0 ||
                            faccessat(resolved.folder.number, resolved.name.c_str(), W_OK, AT_EACCESS) != 0))
        return cannot_open(path);
    file.folder = resolved.folder.release();
    file.name = resolved.name;
    descriptor = openat(file.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    file.nameless = descriptor >= 0;
    if (!file.nameless && !name_new_file(file, -1, false, descriptor)) {
        discard_transaction_file(file);
        return cannot_open(path);
    }
    give_permissions(descriptor, resolved);
    return success();
}

Result check_output_path(const std::string& path)
{
    if (path == "-")
        return success();
    Resolved resolved;
    if (const Result walked = resolve_path(path, resolved); !walked.ok)
        return walked;
    if (resolved.exists)
        if (const std::string refused = protection_of(resolved.info); !refused.empty())
            return failure(refused);
    const bool replaced = resolved.exists && S_ISREG(resolved.info.st_mode) && resolved.open_descriptor < 0;
    if (replaced && ((resolved.info.st_mode & 0222) == 0 ||
                     faccessat(resolved.folder.number, resolved.name.c_str(), W_OK, AT_EACCESS) != 0))
        return cannot_open(path);
    // The new file's temporary name must fit the folder too.
    const long limit = fpathconf(resolved.folder.number, _PC_NAME_MAX);
    if (!resolved.exists && limit > 0 && resolved.name.size() > static_cast<size_t>(limit))
        return cannot_open(path);
    return success();
}

Result seal_transaction_file(TransactionFile& file, int descriptor)
{
    if (file.in_place)
        return success();
    // The data must be on the disk before a name points at it.
    int unused = -1;
    if (fsync(descriptor) != 0 || (file.nameless && !name_new_file(file, descriptor, true, unused))) {
        discard_transaction_file(file);
        return failure("Couldn't write to " + file.shown_path);
    }
    file.nameless = false;
    return success();
}

Result commit_transaction_files(const std::vector<TransactionFile*>& files)
{
    struct Done {
        TransactionFile* file;
        Moved how;
    };
    std::vector<Done> done;
    Result result;
    for (TransactionFile* file : files) {
        if (file->in_place || file->temporary_name.empty())
            continue;
        const Moved how = move_into_place(*file);
        if (how == Moved::failed) {
            result = failure("Couldn't write to " + file->shown_path);
            break;
        }
        done.push_back({file, how});
    }
    if (!result.ok) {
        // Back as it was: the earlier files return, the new ones go.
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            const TransactionFile& file = *it->file;
            if (it->how == Moved::exchanged)
                renameat2(file.folder, file.temporary_name.c_str(), file.folder, file.name.c_str(), RENAME_EXCHANGE);
            else
                renameat(file.folder, file.name.c_str(), file.folder, file.temporary_name.c_str());
        }
        for (TransactionFile* file : files)
            discard_transaction_file(*file);
        return result;
    }
    // What the exchanges left under the temporary names is the old files.
    for (TransactionFile* file : files) {
        if (!file->temporary_name.empty())
            unlinkat(file->folder, file->temporary_name.c_str(), 0);
        file->temporary_name.clear();
        forget_temporary(file->cleanup);
        close_folder(*file);
    }
    return success();
}

void discard_transaction_file(TransactionFile& file)
{
    if (!file.temporary_name.empty())
        unlinkat(file.folder, file.temporary_name.c_str(), 0);
    file.temporary_name.clear();
    forget_temporary(file.cleanup);
    close_folder(file);
}

bool names_open_descriptor(const std::string& path, int& descriptor)
{
    if (path == "-") {
        descriptor = STDOUT_FILENO;
        return true;
    }
    Resolved resolved;
    if (!resolve_path(path, resolved).ok || resolved.open_descriptor < 0)
        return false;
    descriptor = resolved.open_descriptor;
    return true;
}

bool same_destination(const std::string& first, const std::string& second)
{
    Resolved one, other;
    struct stat one_folder, other_folder;
    if (first == "-" || second == "-" || !resolve_path(first, one).ok || !resolve_path(second, other).ok)
        return false;
    const auto in_place = [](const Resolved& resolved) {
        return resolved.open_descriptor >= 0 || (resolved.exists && !S_ISREG(resolved.info.st_mode));
    };
    return !in_place(one) && !in_place(other) && one.name == other.name && fstat(one.folder.number, &one_folder) == 0 &&
           fstat(other.folder.number, &other_folder) == 0 && one_folder.st_dev == other_folder.st_dev &&
           one_folder.st_ino == other_folder.st_ino;
}

void protect_file(const std::string& path, const std::string& what)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return;
    std::lock_guard<std::mutex> hold(protected_files.lock);
    protected_files.files.push_back({info.st_dev, info.st_ino, what.empty() ? "the song " + path : what});
}

Result write_whole_file(const std::string& path, const void* bytes, size_t size)
{
    TransactionFile file;
    int descriptor = -1;
    if (const Result opened = open_transaction_file(file, path, descriptor); !opened.ok)
        return opened;
    const auto* next = static_cast<const char*>(bytes);
    bool written = true;
    for (size_t left = size; left > 0 && written;) {
        const ssize_t wrote = write(descriptor, next, left);
        if (wrote < 0 && errno == EINTR)
            continue;
        written = wrote > 0;
        if (written) {
            next += wrote;
            left -= static_cast<size_t>(wrote);
        }
    }
    Result result = written ? seal_transaction_file(file, descriptor) : failure("Couldn't write to " + path);
    if (close(descriptor) != 0 && result.ok)
        result = failure("Couldn't write to " + path);
    if (result.ok)
        result = commit_transaction_files({&file});
    discard_transaction_file(file);
    return result;
}

std::string protected_file_at(const std::string& path)
{
    struct stat info;
    const bool found = path == "-" ? fstat(STDOUT_FILENO, &info) == 0 : stat(path.c_str(), &info) == 0;
    return found ? protection_of(info) : "";
}

void make_standard_descriptors_safe()
{
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number: the one just found closed.
        const int opened = open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != descriptor) {
            dup2(opened, descriptor);
            close(opened);
        }
    }
}

void remove_temporaries_on_signals(void (*before_end)())
{
    signal(SIGPIPE, SIG_IGN);
    struct sigaction fault = {};
    fault.sa_handler = end_after_fault;
    sigemptyset(&fault.sa_mask);
    fault.sa_flags = SA_RESETHAND;
    for (int signal_number : fault_signals)
        sigaction(signal_number, &fault, nullptr);
    // Blocked in every thread, taken by one: a SIGXFSZ that a write raises
    // stays pending in its own thread, and the write fails instead.
    static sigset_t signals;
    sigemptyset(&signals);
    for (int signal_number : asynchronous_signals)
        sigaddset(&signals, signal_number);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    static void (*end_hook)() = nullptr;
    end_hook = before_end;
    std::thread([] {
        int signal_number = 0;
        sigwait(&signals, &signal_number);
        remove_unfinished_files();
        if (end_hook != nullptr)
            end_hook();
        _exit(128 + signal_number);
    }).detach();
}

void remove_unfinished_files()
{
    for (CleanupEntry* entry = cleanup_list.load(); entry != nullptr; entry = entry->next) {
        const int folder = entry->folder.load();
        if (folder >= 0)
            unlinkat(folder, entry->name, 0);
    }
}
