// A table of named figures in two columns, one for each way of visiting the
// cells (traced, walk): how penumbra-capture --profile and the benchmark print
// the counted work and the frame estimates beside each other.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

class WayTable {
public:
    // A header row of the title over "traced" and "walk"; the figures printed
    // with this many decimals.
    WayTable(const std::string& title, int decimals);

    void row(const std::string& name, double traced, double walk);

    // One row per field of a result of both ways, named prefix + the field's name.
    template <class Result>
    void rows(const std::string& prefix, const Result& traced, const Result& walk,
              std::initializer_list<std::pair<const char*, double Result::*>> fields) {
        for (const auto& [name, field] : fields) row(prefix + name, traced.*field, walk.*field);
    }

    const std::string& text() const { return text_; }

private:
    std::string text_;
    int decimals_;
};
