/*
 * Starts programs as child processes and turns what they leave behind (exit status, two text
 * files, decoded media) into values a test can compare. Child does the spawning and reaping;
 * runProcess wraps it for the run-to-the-end case, and probe and decodeOutput build on runProcess.
 * Output goes to files in a scratch directory, so a chatty child cannot block on a full pipe and
 * its stderr can be read while it runs. Scratch directories share one process-wide list that an
 * exit handler empties from disk.
 */
#include "capture_support.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to each child unchanged, so variables set in the test process, such as LP_NUM_THREADS
// below, reach the programs it starts.
extern char** environ;

namespace {

// The software driver runs 10-15 % faster with more threads than cores.
const bool kDriverThreads = setenv("LP_NUM_THREADS", "4", /*overwrite=*/0) == 0;

std::vector<std::string>& scratchDirectories() {
    static std::vector<std::string> directories;
    return directories;
}

// Errors are ignored so that one directory that cannot be removed does not keep the rest from
// being cleaned up.
void removeScratchDirectories() {
    for (const std::string& directory : scratchDirectories()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
}

} // namespace

std::string captureExecutable() {
    const char* build = std::getenv("PENUMBRA_BUILD_DIR");
    if (!build) throw std::runtime_error("PENUMBRA_BUILD_DIR is not set");
    return std::string(build) + "/penumbra-capture";
}

std::string scratchDirectory(const std::string& tag) {
    std::string pattern = "/tmp/penumbra-capture-test-" + tag + "-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated buffer rather
    // than the string's c_str().
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    // The list never shrinks, so it is empty only on the first call and the handler is registered
    // once. Calling scratchDirectories() before atexit also matters: exit work runs in reverse
    // order, so the handler runs while the static vector still exists.
    if (scratchDirectories().empty()) std::atexit(removeScratchDirectories);
    scratchDirectories().push_back(name.data());
    return name.data();
}

// A directory that cannot be opened gives an empty list, the same as an empty one. readdir
// promises no order, hence the sort, which lets tests compare against a literal list.
std::vector<std::string> directoryEntries(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* d = opendir(directory.c_str())) {
        while (dirent* entry = readdir(d)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A file that cannot be opened reads as an empty string; no error is raised.
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Child::Child(const std::vector<std::string>& arguments) {
    std::string directory = scratchDirectory("child");
    outPath_ = directory + "/stdout";
    errPath_ = directory + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child sees end of file at once instead of reading the terminal the tests run from.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid, which is what lets the destructor
    // signal -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so arguments[0] must be a path to the program. It returns
    // the error number directly; the result is kept so that both spawn objects are destroyed
    // before the throw.
    int result = posix_spawn(&pid_, arguments[0].c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) throw std::runtime_error("cannot start " + arguments[0]);
}

// A child still running when its test leaves early is killed with its whole group, helpers it
// started included, then reaped so no zombie stays.
Child::~Child() {
    if (!finished_) {
        kill(-pid_, SIGKILL);
        wait();
    }
}

std::string Child::errSoFar() const { return readWholeFile(errPath_); }

bool Child::waitForErr(const std::string& text, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (errSoFar().find(text) != std::string::npos) return true;
        int status = 0;
        // The child is reaped here, so its result must be stored now: a later wait() could not
        // collect the status again. Stderr is read once more because the text may have been
        // written between the search above and the exit.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            finished_ = true;
            result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            result_.out = readWholeFile(outPath_);
            result_.err = readWholeFile(errPath_);
            return result_.err.find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // On a timeout the child keeps running; wait() or the destructor still deals with it.
    return false;
}

ProcessResult Child::wait() {
    if (!finished_) {
        int status = 0;
        // A signal arriving in the test process can interrupt waitpid before the child has ended,
        // so the call is repeated.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        finished_ = true;
        result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result_.out = readWholeFile(outPath_);
        result_.err = readWholeFile(errPath_);
    }
    return result_;
}

ProcessResult runProcess(const std::vector<std::string>& arguments) { return Child(arguments).wait(); }

// Empty lines in the middle are kept, and empty text gives no lines: "a\n\nb" becomes "a", "",
// "b".
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Returns -1 for pictures that cannot be compared. If every byte differs by 1 the mean square is 1
// and the result is 10 * log10(65025), about 48.13 dB.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return -1.0;
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    if (sum == 0.0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(255.0 * 255.0 / (sum / double(a.size())));
}

// Fields collect in `current` until [/STREAM] files them under the stream's type; a second stream
// of the same type replaces the first.
std::map<std::string, StreamInfo> probe(const std::string& path) {
    ProcessResult r = runProcess({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                  "stream=codec_type,codec_name,pix_fmt,width,height,nb_read_frames,duration", "-of",
                                  "default=noprint_wrappers=0", path});
    // EXPECT, since gtest's ASSERT macros only work in functions returning void.
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, StreamInfo> streams;
    StreamInfo current;
    std::string type;
    for (const std::string& line : splitLines(r.out)) {
        size_t eq = line.find('=');
        if (line == "[/STREAM]") {
            streams[type] = current;
            current = StreamInfo{};
            continue;
        }
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "codec_type") type = value;
        if (key == "codec_name") current.codec = value;
        if (key == "pix_fmt") current.pixelFormat = value;
        // ffprobe prints N/A for what it does not know; skipping it keeps the StreamInfo default
        // and keeps std::stoi from throwing.
        if (key == "width" && value != "N/A") current.width = std::stoi(value);
        if (key == "height" && value != "N/A") current.height = std::stoi(value);
        if (key == "nb_read_frames" && value != "N/A") current.frames = std::stol(value);
        if (key == "duration" && value != "N/A") current.duration = std::stod(value);
    }
    return streams;
}

// The format options come after -i, so they apply to the output. The raw file is left beside the
// input, and -y lets a repeated call overwrite it.
std::vector<uint8_t> decodeOutput(const std::string& path, const std::vector<std::string>& format) {
    std::string raw = path + ".raw";
    std::vector<std::string> arguments{"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", path};
    arguments.insert(arguments.end(), format.begin(), format.end());
    arguments.push_back(raw);
    ProcessResult r = runProcess(arguments);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string bytes = readWholeFile(raw);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void FakeTools::script(const std::string& name, const std::string& body) const {
    std::string path = directory + "/" + name;
    // PATH is reset inside the script so that a command it calls is the system's and not a script
    // from this directory. The temporary stream closes at the end of the statement, before the
    // file is made executable.
    std::ofstream(path) << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body << "\n";
    chmod(path.c_str(), 0755);
}

FakeTools fakeTools(const std::string& tag) {
    FakeTools tools{scratchDirectory(tag)};
    if (symlink("/usr/bin/ffprobe", (tools.directory + "/ffprobe").c_str()) != 0)
        throw std::runtime_error("cannot link ffprobe");
    return tools;
}
