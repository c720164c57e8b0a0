#pragma once
// What the plug-in's tests share: a gate that holds the thread that logs a given text, and a small
// generated grid scan with a known change.

#include <QRect>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class GridPointCloud;

namespace cloud_change_test {

// Appends the gate's sink to the logger; main() calls it before any other thread logs.
void install_log_gate();

// While it exists, a thread (other than the GUI thread) that logs a text starting with `text` waits
// until release() or the object's end.
class log_gate
{
public:
    explicit log_gate(std::string text);
    ~log_gate();
    log_gate(const log_gate&) = delete;
    log_gate& operator=(const log_gate&) = delete;

    // True once a thread waits at the gate (within the bound).
    bool wait_for_arrival(int ms = 30000) const;
    void release();
};

// A wall of width x height points, `spacing` apart, 3 m in front of the scanner, facing it; every
// point has the radius `radius` and an "Inclination" normal towards the scanner. The layer "Distance"
// (a distance layer of one float) holds `change` inside `changed` (grid cells) and a noise of at most
// 2 mm elsewhere; the cells of column 0 are not drawable.
struct wall_scan
{
    int width = 80;
    int height = 60;
    float spacing = 0.02f;
    float radius = 0.02f;
    float change = 0.17f;
    QRect changed { 30, 20, 24, 18 };
};

// The wall as a cloud saved to path (its file) with its layers.
std::unique_ptr<GridPointCloud> make_wall(const wall_scan& wall, const QString& path);

} // namespace cloud_change_test
