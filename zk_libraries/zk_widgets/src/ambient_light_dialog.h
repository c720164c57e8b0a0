#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <zk_graphics/ambient_light_computer.hpp>

#include <QDialog>

class QComboBox;

// Asks for the quality of an ambient-light computation: the number of ray directions sampled.
class ZK_WIDGETS_EXPORT ambient_light_dialog : public QDialog
{
    Q_OBJECT

public:
    explicit ambient_light_dialog(QWidget* parent = nullptr);

    // The resolution of the quality chosen (256 unless changed).
    zk::graphics::ambient_light_computer::resolution_t get_res() const;

private:
    QComboBox* m_quality = nullptr;
    zk::graphics::ambient_light_computer::resolution_t m_resolution
        = zk::graphics::ambient_light_computer::res_256;
};
