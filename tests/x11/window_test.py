"""The window program in a real X server, used as a person would use it.

Starts its own Xvfb on a free display, runs zembrol on a demo song in a
scratch working directory (a copy of data/), and checks:
  - the question screen shows the shipped caption and figure;
  - holding the key 2 starts the export, the finished screen follows;
  - closing the window ends the program with status 0, export.raw is byte
    for byte what zembrol-render writes for two loops, and its full path
    was printed on standard output;
  - a resized window lays the question out from its new size, and closing
    the window during the question leaves no export.raw;
  - closing the window during an export ends the program with status 0 and
    leaves the earlier export.raw as it was: the export, written whole
    chunks at a time as zembrol-render's start, never takes the name
    half-done.
Every process it starts gets a process group of its own, and every group is
killed when the test ends, whatever the way it ends.

Usage: window_test.py ZEMBROL ZEMBROL_RENDER SOURCE_DIR [DATA_DIR]
DATA_DIR, when given, is an installed data folder that the programs must
find by themselves: the working folders then hold no data/ of their own,
and the pictures shown are compared with DATA_DIR's.
Set ZEMBROL_SHOTS_DIR to keep the window's screenshots there.
"""

import ctypes
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from Xlib import X
from Xlib import display as xdisplay
from Xlib.protocol import event as xevent

ZEMBROL, RENDER, SOURCE = (os.path.abspath(arg) for arg in sys.argv[1:4])
INSTALLED_DATA = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else None
PR_SET_PDEATHSIG = 1


class Failure(Exception):
    pass


started = []  # every Popen we made, each the leader of its own group


def die_with_parent():
    # Runs in the child before exec: should this script be killed outright
    # (SIGKILL from a test runner's timeout), what it started goes with it.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def start(args, **options):
    process = subprocess.Popen(args, start_new_session=True, preexec_fn=die_with_parent,
                               **options)
    started.append(process)
    return process


def stop_everything():
    for process in reversed(started):
        for sig, grace in ((signal.SIGTERM, 2.0), (signal.SIGKILL, 5.0)):
            try:
                os.killpg(process.pid, sig)
            except ProcessLookupError:
                break
            try:
                process.wait(grace)
            except subprocess.TimeoutExpired:
                continue
            # The leader is gone; others of its group (SDL's message box
            # helper) may not be.
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            break


def wait_for(what, test, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        result = test()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def start_x_server(log):
    read_end, write_end = os.pipe()
    try:
        server = start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                        "-nolisten", "tcp", "-noreset"],
                       pass_fds=(write_end,), stdout=log, stderr=log)
    except FileNotFoundError:
        raise Failure("Xvfb is not installed (package xvfb)")
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 30
    while not number.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([read_end], [], [], left)[0]:
            raise Failure("Xvfb did not report a display number")
        piece = os.read(read_end, 16)
        if not piece:
            raise Failure("Xvfb ended at start-up (exit %s)" % server.poll())
        number += piece
    os.close(read_end)
    return ":" + number.decode().strip()


def run_tool(args, env, timeout=20):
    result = subprocess.run(args, env=env, capture_output=True, timeout=timeout)
    if result.returncode != 0:
        raise Failure("%s failed: %s" % (" ".join(args), result.stderr.decode(errors="replace")))
    return result.stdout


# --- pictures -------------------------------------------------------------

def read_rgba(path):
    """Width, height and RGBA bytes of a picture, through ImageMagick."""
    size = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True,
                          check=True).stdout.split()
    pixels = subprocess.run(["convert", path, "-depth", "8", "rgba:-"], capture_output=True,
                            check=True).stdout
    return int(size[0]), int(size[1]), pixels


class Screen:
    """The window's pixels, cropped from a screenshot of the whole server."""

    def __init__(self, env, window, scratch, name):
        origin = window.query_tree().root.translate_coords(window, 0, 0)
        geometry = window.get_geometry()
        self.width, self.height = geometry.width, geometry.height
        shot = os.path.join(scratch, name + ".png")
        run_tool(["import", "-window", "root", "-crop", "%dx%d+%d+%d"
                  % (self.width, self.height, origin.x, origin.y), "+repage", shot], env)
        self.path = shot
        _, _, self.pixels = read_rgba(shot)
        shots_dir = os.environ.get("ZEMBROL_SHOTS_DIR")
        if shots_dir:
            shutil.copy(shot, shots_dir)

    def rgb(self, x, y):
        i = 4 * (y * self.width + x)
        return self.pixels[i:i + 3]

    def match(self, picture, source, at, exclude=()):
        """Share of the opaque pixels of source (x, y, w, h) of picture that
        the window shows at at (x, y), over those inside the window and
        outside the exclude rectangles; and how many were compared."""
        pw, _, data = picture
        sx, sy, sw, sh = source
        compared = matched = 0
        for j in range(sh):
            for i in range(sw):
                x, y = at[0] + i, at[1] + j
                if not (0 <= x < self.width and 0 <= y < self.height):
                    continue
                if any(ex <= x < ex + ew and ey <= y < ey + eh for ex, ey, ew, eh in exclude):
                    continue
                k = 4 * ((sy + j) * pw + sx + i)
                if data[k + 3] != 255:
                    continue
                compared += 1
                shown = self.rgb(x, y)
                if all(abs(shown[c] - data[k + c]) <= 2 for c in range(3)):
                    matched += 1
        return (matched / compared if compared else 0.0), compared


def expect_caption(screen, pictures, row, exclude):
    """The caption of the given row at (4, H/2 - 8), and better than any other row."""
    scores = {}
    at = (4, screen.height // 2 - 8)
    for other in (0, 16, 32):
        scores[other] = screen.match(pictures["Loops"], (0, other, 256, 16), at, exclude)
    share, compared = scores[row]
    if compared < 20 or share < 0.98:
        raise Failure("caption row %d not shown: %.3f of %d pixels match (%s)"
                      % (row, share, compared, screen.path))
    for other, (other_share, _) in scores.items():
        if other != row and other_share >= share:
            raise Failure("caption row %d matches as well as row %d (%s)"
                          % (other, row, screen.path))


def figure_at(screen, picture, x, tops):
    """The top from tops at which the whole figure is shown at x, or None."""
    w, h, _ = picture
    for top in tops:
        share, compared = screen.match(picture, (0, 0, w, h), (x, top))
        if compared >= 20 and share >= 0.98:
            return top
    return None


# --- the program ------------------------------------------------------------

def find_window(env, program, errors_path):
    """Waits until one visible "Zembrol" window has stayed for half a second
    (SDL maps a first window and replaces it while the renderer is made)."""
    seen = {"id": None, "since": 0.0}

    def settled():
        if program.poll() is not None:
            raise Failure("zembrol ended with status %s: %s"
                          % (program.returncode, read_text(errors_path)))
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Zembrol$"],
                               env=env, capture_output=True, timeout=10).stdout.split()
        now = time.monotonic()
        if len(found) != 1:
            seen["id"] = None
            return None
        if found[0] != seen["id"]:
            seen["id"], seen["since"] = found[0], now
        return int(found[0]) if now - seen["since"] >= 0.5 else None

    return wait_for("the Zembrol window", settled, 60)


def read_text(path):
    with open(path, errors="replace") as f:
        return f.read()


def close_window(display_name, window_id):
    """What a window manager sends when the user clicks the close button."""
    connection = xdisplay.Display(display_name)
    window = connection.create_resource_object("window", window_id)
    protocols = connection.intern_atom("WM_PROTOCOLS")
    delete = connection.intern_atom("WM_DELETE_WINDOW")
    message = xevent.ClientMessage(window=window, client_type=protocols,
                                   data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(message, event_mask=X.NoEventMask)
    connection.sync()
    connection.close()


def expect_clean_exit(program, errors_path):
    try:
        status = program.wait(30)
    except subprocess.TimeoutExpired:
        raise Failure("zembrol did not end after its window was closed")
    if status != 0:
        raise Failure("zembrol ended with status %d: %s" % (status, read_text(errors_path)))


def scratch_directory(parent, name):
    path = os.path.join(parent, name)
    os.mkdir(path)
    if INSTALLED_DATA is None:
        shutil.copytree(os.path.join(SOURCE, "data"), os.path.join(path, "data"))
    return path


def start_zembrol(env, song, cwd):
    errors_path = os.path.join(cwd, "zembrol-stderr.txt")
    with open(errors_path, "w") as errors, open(os.path.join(cwd, "zembrol-stdout.txt"), "w") as out:
        program = start([ZEMBROL, song], cwd=cwd, env=env, stdout=out, stderr=errors)
    return program, errors_path


def export_in_progress(program, cwd):
    """The file the export is being written to: nameless until it is whole,
    so found among the program's open files ("(deleted)", in cwd)."""
    folder = os.path.realpath(cwd)
    descriptors = "/proc/%d/fd" % program.pid
    try:
        names = os.listdir(descriptors)
    except OSError:
        return None
    for name in names:
        try:
            target = os.readlink(os.path.join(descriptors, name))
        except OSError:
            continue
        if target.startswith(folder + "/") and target.endswith(" (deleted)"):
            return os.path.join(descriptors, name)
    return None


def choose_loop_count(env, connection, window, window_id, digit, program, cwd):
    """Holds the digit as a person would, long enough for a frame to see it
    down, until the export has begun."""
    run_tool(["xdotool", "mousemove", "--window", str(window_id), "20", "20"], env)
    connection.set_input_focus(window, X.RevertToParent, X.CurrentTime)
    connection.sync()
    run_tool(["xdotool", "keydown", digit], env)
    output = os.path.join(cwd, "export.raw")
    try:
        wait_for("the export to begin",
                 lambda: os.path.exists(output) or export_in_progress(program, cwd), 20)
        time.sleep(0.2)
    finally:
        run_tool(["xdotool", "keyup", digit], env)


def export_and_finish(env, display_name, song, pictures, scratch):
    cwd = scratch_directory(scratch, "export")
    program, errors_path = start_zembrol(env, song, cwd)
    window_id = find_window(env, program, errors_path)
    connection = xdisplay.Display(display_name)
    window = connection.create_resource_object("window", window_id)

    # The question: caption row 0, and the figure bobbing at x 144 between
    # the tops 78 and 98.
    screen = Screen(env, window, scratch, "screen-choosing")
    figure = pictures["FenduLoops"]
    if figure_at(screen, figure, 144, range(78, 99)) is None:
        raise Failure("the question's figure is not at x 144 (%s)" % screen.path)
    expect_caption(screen, pictures, 0, [(144, 78, figure[0], figure[1] + 20)])

    output = os.path.join(cwd, "export.raw")
    choose_loop_count(env, connection, window, window_id, "2", program, cwd)

    # Finished: the resting figure at (118, 58) once the jump is over.
    resting = pictures["FenduBy"]

    def resting_shown():
        if program.poll() is not None:
            raise Failure("zembrol ended during the export: %s" % read_text(errors_path))
        shown = Screen(env, window, scratch, "screen-finished")
        return shown if figure_at(shown, resting, 118, [58]) is not None else None

    screen = wait_for("the finished screen", resting_shown, 240, interval=0.3)
    expect_caption(screen, pictures, 32, [(118, 58, resting[0], resting[1])])
    connection.close()

    close_window(display_name, window_id)
    expect_clean_exit(program, errors_path)
    said = read_text(os.path.join(cwd, "zembrol-stdout.txt"))
    full_path = os.path.join(os.path.realpath(cwd), "export.raw")
    if not said.rstrip("\n").endswith(" to " + full_path):
        raise Failure("zembrol did not print where export.raw is (%s): %r" % (full_path, said))

    reference = os.path.join(cwd, "reference.raw")
    subprocess.run([RENDER, song, "--loops", "2", "--output", reference], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, timeout=300)
    with open(output, "rb") as a, open(reference, "rb") as b:
        exported, expected = a.read(), b.read()
    if exported != expected:
        first = next((i for i in range(min(len(exported), len(expected)))
                      if exported[i] != expected[i]), min(len(exported), len(expected)))
        raise Failure("export.raw (%d bytes) differs from zembrol-render's (%d bytes) at frame "
                      "%d" % (len(exported), len(expected), first // 4))
    print("export: %d bytes, identical to zembrol-render --loops 2" % len(exported))


def close_during_question(env, display_name, song, pictures, scratch):
    cwd = scratch_directory(scratch, "question")
    program, errors_path = start_zembrol(env, song, cwd)
    window_id = find_window(env, program, errors_path)

    # Made taller and wider, the window lays its question out anew: the
    # caption at 300/2 - 8, the figure at trunc(360 / 1.5) - 38 with its top
    # between 300 - 66 and 300 - 46.
    run_tool(["xdotool", "windowsize", str(window_id), "360", "300"], env)
    connection = xdisplay.Display(display_name)
    window = connection.create_resource_object("window", window_id)
    figure = pictures["FenduLoops"]

    def laid_out_anew():
        shown = Screen(env, window, scratch, "screen-resized")
        if (shown.width, shown.height) != (360, 300):
            return None
        return shown if figure_at(shown, figure, 202, range(234, 255)) is not None else None

    screen = wait_for("the question laid out in a 360x300 window", laid_out_anew, 20, 0.2)
    expect_caption(screen, pictures, 0, [(202, 234, figure[0], figure[1] + 20)])
    connection.close()

    close_window(display_name, window_id)
    expect_clean_exit(program, errors_path)
    if os.path.exists(os.path.join(cwd, "export.raw")):
        raise Failure("closing during the question created export.raw")
    print("resized during the question, then closed: status 0, no export.raw")


def close_during_export(env, display_name, scratch):
    """Closed mid-export, the program ends with status 0 and leaves the
    earlier export.raw as it was, nothing beside it; what it had written
    was whole chunks, the start of what zembrol-render writes."""
    song = example_song("dense.org")
    cwd = scratch_directory(scratch, "closed-mid-export")
    output = os.path.join(cwd, "export.raw")
    earlier = b"an earlier export"
    with open(output, "wb") as f:
        f.write(earlier)
    names_before = sorted(os.listdir(cwd))
    program, errors_path = start_zembrol(env, song, cwd)
    window_id = find_window(env, program, errors_path)
    connection = xdisplay.Display(display_name)
    window = connection.create_resource_object("window", window_id)
    choose_loop_count(env, connection, window, window_id, "1", program, cwd)
    connection.close()
    chunk_bytes = 32768 * 4
    in_progress = export_in_progress(program, cwd)
    if in_progress is None:
        raise Failure("the export is not written to a file of its own")
    wait_for("ten chunks in the export", lambda: os.path.getsize(in_progress) >= 10 * chunk_bytes, 60,
             interval=0.01)
    with open(in_progress, "rb") as f:
        written = f.read()
    close_window(display_name, window_id)
    expect_clean_exit(program, errors_path)
    with open(output, "rb") as f:
        if f.read() != earlier:
            raise Failure("closed mid-export, the earlier export.raw was replaced")
    names_after = sorted(n for n in os.listdir(cwd) if not n.startswith("zembrol-std"))
    if names_after != names_before:
        raise Failure("closed mid-export, files were left: %r" % names_after)

    reference = os.path.join(cwd, "reference.raw")
    subprocess.run([RENDER, song, "--loops", "1", "--output", reference], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, timeout=300)
    with open(reference, "rb") as f:
        whole = f.read()
    written = written[:len(written) - len(written) % chunk_bytes]  # a chunk may be on its way
    if len(written) >= len(whole):
        raise Failure("the export ended (%d bytes) before the window was closed" % len(written))
    if whole[:len(written)] != written:
        raise Failure("the export closed mid-way is not the start of zembrol-render's export")
    print("closed mid-export: status 0, the earlier export.raw kept; %d whole chunks written, the start of zembrol-render's"
          % (len(written) // chunk_bytes))


def example_song(name):
    examples = (os.path.join(os.path.dirname(INSTALLED_DATA), "examples") if INSTALLED_DATA
                else os.path.join(SOURCE, "examples"))
    song = os.path.join(examples, name)
    if not os.path.exists(song):
        raise Failure("the example song %s is missing" % song)
    return song


def main():
    # A timeout of the test runner ends us with SIGTERM: clean up then too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("window test: terminated"))
    # The programs find the data where the test puts it, whatever sound set
    # the developer running it points at.
    os.environ.pop("ZEMBROL_DATA", None)
    scratch = tempfile.mkdtemp(prefix="zembrol-x11-")
    ok = False
    try:
        with open(os.path.join(scratch, "xvfb.log"), "w") as log:
            display_name = start_x_server(log)
        # A sanitized build reports the system libraries' own leaks at exit;
        # the suppressions keep the exit status ours.
        suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp")
        env = dict(os.environ, DISPLAY=display_name, SDL_VIDEODRIVER="x11",
                   SDL_AUDIODRIVER="dummy", LSAN_OPTIONS="suppressions=" + suppressions)
        env.pop("WAYLAND_DISPLAY", None)
        run_tool(["xset", "r", "off"], env)  # a held key must not repeat
        shown_data = INSTALLED_DATA or os.path.join(SOURCE, "data")
        pictures = {name: read_rgba(os.path.join(shown_data, name + ".png"))
                    for name in ("Loops", "FenduLoops", "FenduBy")}
        song = example_song("demo.org")
        print("X server %s, song %s" % (display_name, song))
        close_during_question(env, display_name, song, pictures, scratch)
        export_and_finish(env, display_name, song, pictures, scratch)
        close_during_export(env, display_name, scratch)
        ok = True
    except Failure as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
    finally:
        stop_everything()
        if ok:
            shutil.rmtree(scratch, ignore_errors=True)
        else:
            print("kept for inspection: %s" % scratch, file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
