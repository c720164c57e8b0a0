#pragma once
#include <W5Core/w5core_export.h>

#include <QObject>

class i_change_detection;

// Makes change-detection processors. A plug-in publishes one factory in the application's extension
// system; users find it there by this interface
// (`zk_application::instance()->extension_system()->getObject<i_change_detection_factory>()`).
class W5CORE_EXPORT i_change_detection_factory : public QObject
{
    Q_OBJECT

public:
    explicit i_change_detection_factory(QObject* parent = nullptr)
        : QObject(parent)
    { }
    ~i_change_detection_factory() override = default;

    // A new processor with no parent; the caller owns it and deletes it.
    virtual i_change_detection* create() = 0;
};
