#pragma once
#include <W5Core/w5core_export.h>

#include <QApplication>

// The program's application object: an exception escaping an event handler is reported (logged and
// shown) and the event loop goes on.
class W5CORE_EXPORT ExceptionSafeApp : public QApplication
{
    Q_OBJECT

public:
    ExceptionSafeApp(int& argc, char** argv);
    ~ExceptionSafeApp() override;

    bool notify(QObject* receiver, QEvent* event) override;

    // Call inside a catch block: logs the exception being handled twice (plain and user level) with
    // where as "%1" and shows it in a message box. Returns true when it was a cancellation.
    static bool reportCurrentException(const QString& where);
};
