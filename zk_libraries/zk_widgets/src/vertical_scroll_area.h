#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QScrollArea>

namespace zk::widgets {

// A scroll area that scrolls only vertically and widens itself so that its content never needs a
// horizontal scroll bar.
class ZK_WIDGETS_EXPORT vertical_scroll_area : public QScrollArea
{
    Q_OBJECT

public:
    explicit vertical_scroll_area(QWidget* parent = nullptr);

    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace zk::widgets
