// Point-list text files, read as "Import point list" does: the file is previewed in the parse
// dialog, which is accepted with the roles of a column preset, and its records read. The first byte
// of an input chooses the preset; the rest is the file.
#include "ParsePointListDialog.h"

#include <zk_fuzz/fuzz_support.hpp>

#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>

#include <cstdint>
#include <filesystem>
#include <string>

namespace {

constexpr int point_list_presets = 7;

std::string point_list_seed(int preset, const std::string& text)
{
    return std::string(1, char(preset)) + text;
}

void write_point_list_seeds(const std::filesystem::path& seeds)
{
    const std::string xyz = "x y z\n1.5 2.5 3.5\n-4 5e2 6\n7\t8\t9\n";
    zk::fuzz::write_seed(seeds, "label_xyz_image", point_list_seed(0, "A,1,2,3,10,20\nB;4;5;6;11;21\n\nC 7 8 9 12 22\n"));
    zk::fuzz::write_seed(seeds, "xyz_only", point_list_seed(1, xyz));
    zk::fuzz::write_seed(seeds, "image_label_id_xyz", point_list_seed(5, "10 20 P1 7 1 2 3\n11 21 P2 8 4 5 6\n"));
    zk::fuzz::write_seed(seeds, "utf16", point_list_seed(2, std::string("\xff\xfe" "1\0 \0" "2\0 \0" "3\0\n\0", 14)));
    // Damaged lists: a cut line, fields that are not numbers, huge and non-finite values, a line of
    // one field, ids beyond 32 bits and bytes that are not text.
    zk::fuzz::write_seed(seeds, "damaged_values",
        point_list_seed(3, "1 2 A x y z\n1 2 B 1e999 -1e999 nan\n3\n1 2 C 4 5\n1 2 D 1e308 1e308 1e308\n"));
    zk::fuzz::write_seed(seeds, "damaged_ids", point_list_seed(6, "1 2 3 4 5 P 99999999999\n1 2 3 4 5 Q -1\n"));
    zk::fuzz::write_seed(seeds, "damaged_cut", point_list_seed(0, "A,1,2,3,10,20\nB,4,5"));
    zk::fuzz::write_seed(seeds, "damaged_binary", point_list_seed(4, std::string("\x00\x01\x02,\xff\xfe\n\x00 1 2", 12)));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QApplication(*argc, *argv);
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_point_list_seeds);
    // Whatever window the reader shows modally (the parse dialog, a message) is accepted once its
    // event loop runs.
    auto* answer = new QTimer(qApp);
    answer->setInterval(0);
    QObject::connect(answer, &QTimer::timeout, [] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
            dialog->accept();
    });
    answer->start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::filesystem::path file = zk::fuzz::scratch_folder() / "points.txt";
    zk::fuzz::write_file(file, std::string_view(reinterpret_cast<const char*>(bytes + 1), size - 1));
    const auto preset = ParsePointListDialog::ColumnOrderPreset(bytes[0] % point_list_presets);
    ParsePointListDialog::coordinates_info info;
    (void)ParsePointListDialog::readPointListFromFile(nullptr, QString::fromStdString(file.string()), info, preset);
    return 0;
}
