#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QDialog>
#include <QString>

#include <memory>

namespace Ui {
class export_3d_usernet_dialog;
}

namespace zk::gui {

// First step of an export for the 3D web-sharing service: the location and the name of a new
// folder, validated as typed; the exporting code joins them and writes the data.
class ZK_WIDGETS_EXPORT export_3d_usernet_dialog : public QDialog
{
    Q_OBJECT

public:
    explicit export_3d_usernet_dialog(QWidget* parent = nullptr);
    ~export_3d_usernet_dialog() override;

    QString export_base_dir_abs_path() const { return m_exportDir; }
    QString export_folder() const { return m_folderName; }

    // The first of "3DUserNet", "3DUserNet (1)", ... that is no folder in the location.
    static QString default_folder_name(const QString& location);

private Q_SLOTS:
    void browse_button_clicked();
    void dest_folder_name_text_changed(const QString& text);

private:
    void validate_export_folder();
    void update_export_button();

    std::unique_ptr<Ui::export_3d_usernet_dialog> m_ui;
    QString m_exportDir;
    QString m_folderName;
    bool m_valid = false;
};

} // namespace zk::gui
