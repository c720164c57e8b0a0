#pragma once

#include "QIPropertyList.h"

#include <zk_widgets/zk_widgets_export.h>

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class QIPropertyList;
class QtTreePropertyBrowser;
class QtVariantEditorFactory;
class QtVariantProperty;
class QtVariantPropertyManager;

// Edits a property list in a tree property browser; the edited values reach the list when the
// widget closes (or on forceUpdate). The list must outlive the editing.
class ZK_WIDGETS_EXPORT MyTreePropertyBrowser : public QWidget
{
    Q_OBJECT

public:
    explicit MyTreePropertyBrowser(QWidget* parent = nullptr);
    ~MyTreePropertyBrowser() override;

    bool EditProperties(QIPropertyList* list);
    void forceUpdate();
    void closeEvent(QCloseEvent* event) override;

    QtTreePropertyBrowser* treeBrowser() const { return m_browser; }

Q_SIGNALS:
    void Done();

private:
    void Cleanup();

    // A created browser property and the list entry it edits.
    struct edited
    {
        QtVariantProperty* property;
        QPointer<QIProperty> target; // null once the list has deleted it
    };

    QtTreePropertyBrowser* m_browser = nullptr;
    QIPropertyList* m_list = nullptr;
    std::unique_ptr<QtVariantPropertyManager> m_manager;
    std::vector<edited> m_properties;
    std::unique_ptr<QtVariantEditorFactory> m_factory;
};
