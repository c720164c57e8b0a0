#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QDialog>
#include <QPointer>

class QDialogButtonBox;
class QLineEdit;
class UnstructuredPointCloud;
class W5InstructionsLabel;

namespace zk::gui {

// Asks for a new name of a cloud's attribute layer: up to 25 Latin letters, digits, '_' or '-', not
// the name of another layer of the cloud; reserved layer names are warned about.
class ZK_WIDGETS_EXPORT rename_color_dialog : public QDialog
{
    Q_OBJECT

public:
    // cloud: not owned, never null.
    rename_color_dialog(UnstructuredPointCloud* cloud, QWidget* parent = nullptr);

    QString get_entered_text() const;
    static bool forbidden_color_name(const QString& name);

private:
    void textChanged(const QString& text);

    QPointer<QLineEdit> m_name;
    QPointer<QDialogButtonBox> m_buttons;
    QPointer<W5InstructionsLabel> m_warning;
    QPointer<UnstructuredPointCloud> m_upc;
};

} // namespace zk::gui
