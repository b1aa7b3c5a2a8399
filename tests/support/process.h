// Running programs as separate processes, through the shell: every word is
// quoted, and the exit status and both output streams are collected.
#pragma once

#include "support/files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

struct CommandRun {
    int status = -1;  // exit status, -1 when the process did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};

// text as one word for the shell, whatever characters it holds.
inline std::string shell_quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The words as one command line, each of them quoted.
inline std::string command_line(const std::vector<std::string>& words)
{
    std::string line;
    for (const std::string& word : words)
        line += (line.empty() ? "" : " ") + shell_quote(word);
    return line;
}

// A program of this build, such as "zembrol-render" or "write_song".
inline std::string program_path(const std::string& name)
{
    return std::string(ZEMBROL_BIN_DIR) + "/" + name;
}

// Runs a shell command line with sh, in directory when one is given. Its
// standard output and error are captured in files named after this process
// and a counter, so that parallel runs never meet.
inline CommandRun run_shell(const std::string& line, const std::string& directory = "")
{
    static int runs = 0;
    const std::string stem = testing::TempDir() + "zembrol-run-" + std::to_string(getpid()) + "-" +
                             std::to_string(++runs);
    const std::string out_path = stem + ".out";
    const std::string err_path = stem + ".err";
    const std::string in_directory = directory.empty() ? "" : "cd " + shell_quote(directory) + " && ";
    const std::string command = "{ " + in_directory + line + "; } >" + shell_quote(out_path) +
                                " 2>" + shell_quote(err_path);
    CommandRun run;
    const int raw = std::system(command.c_str());
    run.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = read_text(out_path);
    run.err = read_text(err_path);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return run;
}

// Runs a program (the first word) with its arguments, in directory when one
// is given.
inline CommandRun run_command(const std::vector<std::string>& words, const std::string& directory = "")
{
    return run_shell(command_line(words), directory);
}
