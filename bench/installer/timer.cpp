// installer-timer ROUNDS CYCLES: times cycles of commands, alternating them.
// CYCLES is a file with one step per line: label, working directory and
// argument words, separated by tabs.  Consecutive lines with one label form
// one cycle, run in order.  Each round runs every cycle once, starting with a different one
// each round.  Prints, per label: the median and the fastest cycle in
// milliseconds, the median's ratio to the first label's median, and the
// largest peak resident size of any step, in MiB.  A failing step stops the
// program.  The children's output goes to /dev/null.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Step {
    std::string cwd;
    std::vector<std::string> argv;
};
struct Cycle {
    std::string label;
    std::vector<Step> steps;
    std::vector<double> ms;
    long peakKiB = 0;
};

bool RunStep(const Step& step, long& peakKiB) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(step.cwd.c_str()) != 0) _exit(126);
        std::vector<char*> argv;
        for (const std::string& a : step.argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return false;
    peakKiB = std::max(peakKiB, usage.ru_maxrss);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: installer-timer ROUNDS CYCLES\n");
        return 2;
    }
    int rounds = std::atoi(argv[1]);
    std::vector<Cycle> cycles;
    std::ifstream file(argv[2]);
    for (std::string line; std::getline(file, line);) {
        if (line.empty()) continue;
        std::vector<std::string> fields;
        std::stringstream in(line);
        for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
        if (fields.size() < 3) continue;
        if (cycles.empty() || cycles.back().label != fields[0]) cycles.push_back({fields[0], {}, {}, 0});
        cycles.back().steps.push_back({fields[1], std::vector<std::string>(fields.begin() + 2, fields.end())});
    }
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < cycles.size(); ++i) {
            Cycle& c = cycles[(i + static_cast<std::size_t>(r)) % cycles.size()];
            auto start = std::chrono::steady_clock::now();
            for (const Step& s : c.steps) {
                if (!RunStep(s, c.peakKiB)) {
                    std::fprintf(stderr, "installer-timer: %s: %s failed\n", c.label.c_str(), s.argv[0].c_str());
                    return 1;
                }
            }
            c.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    double base = cycles.empty() ? 1.0 : median(cycles[0].ms);
    std::printf("%-28s %10s %10s %8s %10s\n", "cycle", "median ms", "min ms", "ratio", "peak MiB");
    for (const Cycle& c : cycles)
        std::printf("%-28s %10.2f %10.2f %7.2fx %10.1f\n", c.label.c_str(), median(c.ms),
                    *std::min_element(c.ms.begin(), c.ms.end()), median(c.ms) / base, c.peakKiB / 1024.0);
    return 0;
}
