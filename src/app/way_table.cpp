/*
 * Appends the header, then each row in call order, to one string, through the same column widths
 * so that figures line up.
 */
#include "app/way_table.h"

#include <cstdio>

namespace {

// A minimum width: a longer name pushes its row's figures right.
constexpr int kNameWidth = 42;
constexpr int kFigureWidth = 16;

} // namespace

WayTable::WayTable(const std::string& title, int decimals) : decimals_(decimals) {
    char line[200];
    std::snprintf(line, sizeof line, "%-*s %*s %*s\n", kNameWidth, title.c_str(), kFigureWidth, "traced",
                  kFigureWidth, "walk");
    text_ += line;
}

void WayTable::row(const std::string& name, double traced, double walk) {
    char line[200];
    std::snprintf(line, sizeof line, "%-*s %*.*f %*.*f\n", kNameWidth, name.c_str(), kFigureWidth, decimals_, traced,
                  kFigureWidth, decimals_, walk);
    text_ += line;
}
