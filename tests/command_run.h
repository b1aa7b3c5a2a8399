// Runs a program of ours as a separate process, through the shell, and
// collects its exit status and what it wrote on standard output and error.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

struct CommandRun {
    int status = -1;  // exit status, -1 when the process did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};

// A whole file as bytes; empty when it cannot be read.
inline std::string read_text(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// text as one word for the shell, whatever characters it holds.
inline std::string shell_quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs command_line with sh. Its standard output and error are captured in
// files named after this process and a counter, so parallel runs never meet.
inline CommandRun run_command(const std::string& command_line)
{
    static int runs = 0;
    const std::string stem = testing::TempDir() + "zembrol-run-" + std::to_string(getpid()) + "-" +
                             std::to_string(++runs);
    const std::string out_path = stem + ".out";
    const std::string err_path = stem + ".err";
    const std::string command =
        "{ " + command_line + "; } >" + shell_quote(out_path) + " 2>" + shell_quote(err_path);
    CommandRun run;
    const int raw = std::system(command.c_str());
    run.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = read_text(out_path);
    run.err = read_text(err_path);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return run;
}
