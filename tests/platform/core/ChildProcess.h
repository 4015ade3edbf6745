// Starts the core tests' child process (fork and exec through posix_spawn) and collects it.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace surface_test {

struct Child {
    pid_t pid = -1;

    // Exit status, or -1 when it did not exit normally.
    int wait() {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Runs the child with `mode`, with `fd3` as its descriptor 3 and `fd1` (if >= 0) as its standard
// output, in this process's environment with `setting` set to `value` (removed when value is null).
inline Child spawnChild(const char* mode, int fd3, int fd1, const char* setting = nullptr,
                        const char* value = nullptr) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (setting != nullptr && std::strncmp(*e, setting, std::strlen(setting)) == 0 &&
            (*e)[std::strlen(setting)] == '=') {
            continue;
        }
        env.emplace_back(*e);
    }
    if (setting != nullptr && value != nullptr) env.push_back(std::string(setting) + "=" + value);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    if (fd1 >= 0) posix_spawn_file_actions_adddup2(&actions, fd1, 1);
    std::string path = SURFACE_CHILD_PATH;
    std::string modeArg = mode;
    char* argv[] = {path.data(), modeArg.data(), nullptr};
    Child child;
    if (::posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
        child.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

}  // namespace surface_test
