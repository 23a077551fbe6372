// The fit check's verdicts over a corpus of frames stripped of their
// tables, each listed with its class in MANIFEST (a path under its folder,
// a tab, fit, tinyfit, unfit or tinyunfit): how many the check refuses that
// the standard tables fit, and how many it gives the tables that they do
// not. Prints the counts, then the frames it got wrong, one a line, after
// "wrong:". Built and run by bench/run fit.
//
//   fit_corpus MANIFEST

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench.h"
#include "dht_repair.h"

namespace {

struct tally {
    std::size_t frames = 0, wrong = 0;
};

// True if the rule gives some image of the file the standard tables.
bool given_tables(const std::vector<std::uint8_t>& d) {
    if (decide(d.data(), d.size()).kind != verdict::lacks_tables) return false;
    image_walk walk{d.data(), d.size()};
    for (lacking_image image{}; walk.next(image);)
        if (image.kind == image_kind::fits) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fit_corpus MANIFEST\n");
        return 2;
    }
    const std::string manifest = argv[1];
    const std::string folder = manifest.substr(0, manifest.find_last_of('/') + 1);
    std::ifstream list(manifest);
    if (!list) {
        std::fprintf(stderr, "fit_corpus: cannot read %s\n", argv[1]);
        return 2;
    }
    std::map<std::string, tally> classes;
    std::vector<std::string> wrong;
    std::string line;
    std::getline(list, line);  // the heading
    while (std::getline(list, line)) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string path = line.substr(0, tab);
        const std::string kind = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
        const std::vector<std::uint8_t> d = load((folder + path).c_str());
        const bool should_fit = kind.find("unfit") == std::string::npos;
        tally& t = classes[kind];
        ++t.frames;
        if (given_tables(d) != should_fit) {
            ++t.wrong;
            wrong.push_back(path);
        }
    }
    for (const char* kind : {"fit", "tinyfit", "unfit", "tinyunfit"}) {
        const tally& t = classes[kind];
        const bool fit = std::string(kind).find("unfit") == std::string::npos;
        std::printf("%-10s %5zu frames, %4zu %s (%.2f %%)\n", kind, t.frames, t.wrong,
                    fit ? "refused" : "given the tables", t.frames ? 100.0 * double(t.wrong) / double(t.frames) : 0.0);
    }
    std::printf("wrong:\n");
    for (const std::string& path : wrong) std::printf("%s\n", path.c_str());
    return 0;
}
