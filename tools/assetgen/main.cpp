// assetgen <outdir> [--only soundtrack|overlays|density|heightmaps]...
//
// Writes the demo's embedded assets into <outdir>. Every asset is a pure function
// of this program's code, so repeated runs give identical bytes. The soundtrack
// (synthesis and MP3 encoding) is the longest job and runs on a thread of its own
// beside the pictures and volumes.
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "assetgen.h"

namespace fs = std::filesystem;
using namespace assetgen;

namespace {

// Shared by the main thread and the soundtrack thread, so that their progress lines do not mix.
std::mutex gLogMutex;

void logLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    std::fprintf(stderr, "assetgen: %s\n", line.c_str());
}

// Written under a temporary name and renamed, so that an interrupted run never
// leaves a truncated file that a later build would take as finished.
void writeFile(const fs::path& path, const Bytes& bytes, std::size_t expectedSize) {
    // Checked before anything is opened, so an asset of the wrong size leaves an existing file
    // untouched.
    if (bytes.size() != expectedSize)
        throw Failure(path.filename().string() + ": " + std::to_string(bytes.size()) +
                      " bytes, expected " + std::to_string(expectedSize));
    fs::path temp = path;
    // The temporary file sits in the same directory as the target, so the rename stays within one
    // file system and can replace an older file in one step.
    temp += ".partial";
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) throw Failure("cannot open " + temp.string());
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result matters as well, because buffered bytes may fail to reach the disk only then.
    if (std::fclose(f) != 0 || !ok) throw Failure("cannot write " + temp.string());
    fs::rename(temp, path);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An exception from the job passes straight through, so a failed job logs no time.
void timed(const std::string& name, const std::function<void()>& job) {
    const auto start = std::chrono::steady_clock::now();
    job();
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s: %.2f s", name.c_str(), secondsSince(start));
    logLine(buf);
}

void soundtrackJob(const fs::path& dir) {
    std::vector<float> music;
    timed("music synthesis", [&] { music = renderMusic(); });
    Bytes mp3;
    timed("mp3 encoding", [&] { mp3 = encodeSoundtrack(music); });
    writeFile(dir / "soundtrack.mp3", mp3, kSoundtrackBytes);
}

void overlaysJob(const fs::path& dir) {
    for (int k = 0; k < kOverlayCount; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "overlay%02d.rgba", k);
        // The lambda runs before timed returns, so capturing the loop variable and the name buffer
        // by reference is fine. The time covers both drawing and writing.
        timed(name, [&] { writeFile(dir / name, makeOverlay(k), kOverlayBytes); });
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: assetgen <outdir> [--only soundtrack|overlays|density|heightmaps]...\n");
    return 2;
}

}  // namespace

// Returns 0 on success, 1 if a job fails and 2 for bad arguments, which are rejected before the
// output directory is created.
int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const fs::path dir = argv[1];
    const std::set<std::string> known = {"soundtrack", "overlays", "density", "heightmaps"};
    std::set<std::string> only;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // The order of the tests matters: argv[i + 1] is read only once it is known to exist. The
        // value is then consumed by the ++i below. Repeating a name has no effect, as the names go
        // into a set.
        if (arg != "--only" || i + 1 >= argc || !known.count(argv[i + 1])) return usage();
        only.insert(argv[++i]);
    }
    auto wanted = [&](const char* name) { return only.empty() || only.count(name) > 0; };

    const auto start = std::chrono::steady_clock::now();
    std::exception_ptr soundError;
    try {
        fs::create_directories(dir);
        std::thread sound;
        if (wanted("soundtrack")) {
            sound = std::thread([&] {
                // An exception that left the thread function would end the program through
                // std::terminate, so it is stored and carried over to the main thread.
                try {
                    soundtrackJob(dir);
                } catch (...) {
                    soundError = std::current_exception();
                }
            });
        }
        // Errors from the main thread's jobs are held back until the join below. Leaving this
        // scope with a joinable thread would call std::terminate.
        std::exception_ptr otherError;
        try {
            if (wanted("heightmaps"))
                timed("height maps", [&] {
                    writeFile(dir / "heightmaps.r8", makeHeightmaps(), kHeightmapBytes);
                });
            if (wanted("density"))
                timed("density volume", [&] {
                    writeFile(dir / "density.r8", makeDensityVolume(), kDensityBytes);
                });
            if (wanted("overlays")) timed("overlays", [&] { overlaysJob(dir); });
        } catch (...) {
            otherError = std::current_exception();
        }
        // The join also makes soundError readable without a lock, since its writer has finished.
        // The thread is not joinable if the soundtrack was not wanted.
        if (sound.joinable()) sound.join();
        // If both sides failed, this error is the one reported.
        if (otherError) std::rethrow_exception(otherError);
        if (soundError) std::rethrow_exception(soundError);
    } catch (const std::exception& e) {
        logLine(std::string("FAILED: ") + e.what());
        return 1;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "done in %.2f s", secondsSince(start));
    logLine(buf);
    return 0;
}
