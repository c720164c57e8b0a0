#pragma once
// The backpack's trajectory text files: one record per line, seven fields separated by single
// blanks (time, yaw, pitch, roll, x, y, z).

#include <W5Core/Trajectory.h>

#include <QtCore/QString>

#include <vector>

class QIODevice;

namespace zk::ambrel {

// One record: seven fields separated by single blanks, each a finite number. False for any other line.
bool parse_trajectory_line(const QString& line, KeyPair& sample);

// Every recordStep-th valid record of the text (UTF-8), from the device's position to its end; each
// invalid line is logged as a warning and passed over. records, when given, counts the valid ones.
std::vector<KeyPair> read_trajectory_text(QIODevice& device, int recordStep, int* records = nullptr);

} // namespace zk::ambrel
