#pragma once

#include "HelpSystem.h"

#include <zk_widgets/zk_widgets_export.h>

#include <W5Core/AbsolutePoint.h>
#include <W5Core/CoordinateSystem.h>
#include <W5Core/Units.h>

#include <Eigen/Core>
#include <QComboBox>
#include <QDialog>
#include <QList>
#include <QStringList>

#include <memory>
#include <vector>

namespace Ui {
class ParsePointListDialogClass;
}
class QFile;
class QTextStream;

// The role selector above one column of the preview: Label, X, Y, Z, IMG_X, IMG_Y, ID or IGNORE,
// each with its role value as item data.
class ZK_WIDGETS_EXPORT my_qcombobox : public QComboBox
{
    Q_OBJECT

public:
    enum Role { Label = 0, X = 1, Y = 2, Z = 3, ImageX = 4, ImageY = 5, Id = 6, Ignore = 7 };
    static constexpr int RoleCount = 8;

    explicit my_qcombobox(int column);

    int column() const { return m_column; }
    // The role shown, as the dialog last stored it; -1 before the first one.
    int role() const { return m_role; }
    void setRole(int role) { m_role = role; }
    // Shows and stores a role without signalling.
    void showRole(int role);

private:
    int m_column = 0;
    int m_role = -1;
};

// How a point-list text file is read: start line, the role of every column, input length unit,
// coordinate system and offset, chosen on a preview of the file.
class ZK_WIDGETS_EXPORT ParsePointListDialog : public QDialog, public HelpAvailable
{
    Q_OBJECT

public:
    // Initial column roles from the left.
    enum ColumnOrderPreset {
        Label_XYZ_ImageXY = 0,
        XYZ_ImageXY_Label = 1,
        XYZ_Label_ImageXY = 2,
        ImageXY_Label_XYZ = 3,
        ImageXY_Label = 4,
        ImageXY_Label_Id_XYZ = 5,
        XYZ_ImageXY_Label_Id = 6
    };

    // What the reader tells its caller besides the points.
    struct coordinates_info
    {
        zk::CoordinateSystem coordinate_system = zk::LocalXYZ;
    };

    // The roles of a preset for a file of the given number of columns (X, Y, Z for three columns),
    // IGNORE beyond the preset.
    static QList<int> presetRoles(ColumnOrderPreset preset, int columns);
    // The fields of a line of a point-list file.
    static QStringList splitFields(const QString& line);

    // Opens the file, asks how to read it and reads it. Empty on an empty name, a file that cannot
    // be opened, a file without columns or Cancel.
    static std::vector<AbsolutePoint> readPointListFromFile(
        QWidget* parent, const QString& fileName, coordinates_info& info, ColumnOrderPreset preset);

    // file: opened by the caller, not owned.
    ParsePointListDialog(QFile* file, ColumnOrderPreset preset, QWidget* parent = nullptr);
    ~ParsePointListDialog() override;

    int x_column_idx() const;
    int y_column_idx() const;
    int z_column_idx() const;
    int image_x_column_idx() const;
    int image_y_column_idx() const;
    int label_column_idx() const;
    int id_column_idx() const;
    // Lines of the file before the start line (empty lines count too).
    int skip_line() const;
    UnitsOfMeasure::LengthUnit lengthUnit() const;
    UnitsOfMeasure::AngleUnit angleUnit() const;
    zk::CoordinateSystem selectedCoordinateSystem() const;
    // In metres.
    Eigen::Vector3d getOffset() const;

    QString helpSection() const override;

    // Coordinates of the fields in metres (angles in radians) as the chosen units give them.
    Eigen::Vector3d inputToInternal(double x, double y, double z) const;

private Q_SLOTS:
    void comboBox_CoordinateSystem_currentIndexChanged(int index);
    void buttonChangeZone_clicked();
    void checkUTMZone();
    void handle_combobox_changed_index(int combobox_index);

private:
    void readPreviewLines(int skip);
    void fillTable();
    void makeSelectors(int columns);
    void setPresetRoles(ColumnOrderPreset preset);
    int columnOfRole(int role) const;
    void setMode(bool offset, bool angles, bool utmZone);
    void updateOkButton();

    std::unique_ptr<Ui::ParsePointListDialogClass> m_ui;
    QFile* m_file = nullptr;
    QStringList m_previewLines;
    QList<my_qcombobox*> m_selectors;
    bool m_gpsValid = true;
};
