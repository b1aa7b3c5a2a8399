// zembrol-render run as a process in a working folder of its own, for the
// tests of the command.
#pragma once

#include "support/files.h"
#include "support/process.h"
#include "support/song_fixture.h"

#include <filesystem>
#include <set>
#include <string>

// A working folder with data/Wave100.dat (the test waveforms), the project's
// drum files and a song, inside the test's scratch folder, which also takes
// the captured output.
struct RenderRun {
    ScratchDir scratch;
    std::filesystem::path work = scratch.path / "work";

    explicit RenderRun(const TestSong& data = simple_song(), bool with_waveforms = true)
    {
        std::filesystem::create_directories(work / "data");
        std::filesystem::create_directory_symlink(ZEMBROL_SOURCE_DIR "/data/Sound", work / "data" / "Sound");
        if (with_waveforms)
            std::filesystem::create_symlink(ZEMBROL_SOURCE_DIR "/data/Wave100.dat", work / "data" / "Wave100.dat");
        write_file((work / "song.org").string(), song_bytes(data));
    }

    // Steps of 45 frames; melody and drum notes, so that the export is not
    // silent.
    static TestSong simple_song()
    {
        TestSong data;
        data.step_ms = 1;
        data.loop_end = 4;
        data.tracks[0].wave_index = 12;
        data.tracks[0].notes = {{0, 45, 2, 200, 4}, {2, 60, 9}};
        data.tracks[8].notes = {{0, 40, 0, 220, 6}};
        data.tracks[13].notes = {{1, 70, 0, 180, 9}, {3, 20, 0, 255, 2}};
        return data;
    }

    // Runs zembrol-render with arguments in the working folder. A command
    // given as alongside runs there at the same time (a reader of a pipe);
    // the status is the renderer's. before goes in front of the command (a
    // limit, a trap).
    CommandRun run(const std::string& arguments, const std::string& alongside = "",
                   const std::string& before = "") const
    {
        const std::string render =
            before + " " + shell_quote(ZEMBROL_BIN_DIR "/zembrol-render") + " " + arguments;
        return run_shell("cd " + shell_quote(work.string()) + " && " +
                           (alongside.empty() ? render : "{ " + render + " & " + alongside + "; wait $!; }"));
    }

    // The names in the working folder, to find files left behind.
    std::set<std::string> names() const
    {
        std::set<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(work))
            found.insert(entry.path().filename().string());
        return found;
    }
};
