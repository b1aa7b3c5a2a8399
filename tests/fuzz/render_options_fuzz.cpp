// zembrol-render's command line: the input's NUL-separated pieces are the
// arguments after the program's name. Whatever they say, the parser either
// refuses them with a usage line or leaves options the export can trust,
// and the plan made from those options has a named output for every song.
#include "fuzz_check.h"

#include "app/render/export_plan.h"

#include <set>
#include <string>
#include <vector>

namespace {

bool starts_with(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

void check_plan(const RenderOptions& options)
{
    FUZZ_CHECK(options.loop_count >= 0 && options.loop_count <= 99);
    FUZZ_CHECK(options.fade_seconds >= 0.0 && options.fade_seconds <= 1e6);
    FUZZ_CHECK(options.max_seconds >= 1.0 && options.max_seconds <= 1e9);
    FUZZ_CHECK(options.quality == -1.0 || (options.quality >= 0.0 && options.quality <= 10.0));
    FUZZ_CHECK(options.jobs >= 0 && options.jobs <= 256);
    if (options.info || options.show_version)
        return;
    FUZZ_CHECK(!options.song_paths.empty());
    FUZZ_CHECK(!options.given.output || !options.output_pattern.empty());
    FUZZ_CHECK(!options.album || options.replay_gain);
    FUZZ_CHECK(options.format != AudioFormat::mid || (options.stems_dir.empty() && !options.split_loop));
    for (const std::string& tag : options.tags) {
        const size_t equals = tag.find('=');
        FUZZ_CHECK(equals != 0 && equals != std::string::npos && tag.find('\n') == std::string::npos);
        for (size_t i = 0; i < equals; ++i)
            FUZZ_CHECK(tag[i] >= 0x20 && tag[i] <= 0x7D && !(tag[i] >= 'a' && tag[i] <= 'z'));
    }
    const std::vector<std::string> paths = output_paths(options);
    FUZZ_CHECK(paths.size() == options.song_paths.size());
    // Every song of a batch gets a file of its own.
    if (options.stems_dir.empty() && (!options.play || options.given.output))
        FUZZ_CHECK(std::set<std::string>(paths.begin(), paths.end()).size() == paths.size());
    for (const std::string& path : paths) {
        if (!options.output_dir.empty())
            FUZZ_CHECK(starts_with(path, (options.output_dir + "/").c_str()));
        if (options.split_loop) {
            const std::string intro = split_loop_path(path, "intro");
            FUZZ_CHECK(intro.size() == path.size() + 6 && intro.find("-intro") != std::string::npos);
        }
    }
    // The plan writes every song somewhere (or plays it), each file named.
    const ExportPlan plan = make_export_plan(options);
    FUZZ_CHECK(plan.songs.size() == options.song_paths.size());
    for (const SongPlan& song : plan.songs) {
        FUZZ_CHECK(!song.outputs.empty());
        for (const PlannedOutput& output : song.outputs)
            FUZZ_CHECK(output.role == OutputRole::device ? plan.kind == RunKind::play : !output.path.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A command line is a few kilobytes at most; longer inputs only repeat.
    if (size > 4096)
        return 0;
    std::vector<std::string> words = {"zembrol-render"};
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (size > 0)
        words.push_back(word);
    std::vector<const char*> argv;
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);

    RenderOptions options;
    const OptionsOutcome outcome = parse_render_options(static_cast<int>(words.size()), argv.data(), options);
    if (outcome.proceed) {
        FUZZ_CHECK(outcome.exit_status == 0 && outcome.out_text.empty() && outcome.err_text.empty());
        check_plan(options);
    } else if (outcome.exit_status == 0) {
        // --help: the text on standard output, nothing on error.
        FUZZ_CHECK(starts_with(outcome.out_text, "Renders songs") && outcome.err_text.empty());
    } else {
        // A usage error: one line naming the program, exit status 2.
        FUZZ_CHECK(outcome.exit_status == 2 && outcome.out_text.empty());
        FUZZ_CHECK(starts_with(outcome.err_text, "zembrol-render: ") && outcome.err_text.back() == '\n');
    }
    return 0;
}
