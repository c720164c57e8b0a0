#pragma once
#include <W5Core/w5core_export.h>

#include <QString>

#include <exception>
#include <stdexcept>
#include <string>

namespace W5 {

// Thrown by progress reports and legacy kernels when the user cancelled the running process.
class W5CORE_EXPORT ProcessCancelException : public std::exception
{
public:
    ProcessCancelException();
    explicit ProcessCancelException(const QString& message);

    const char* what() const noexcept override;
    QString message() const;

private:
    QString m_message;
    std::string m_utf8;
};

// Thrown by a loop body when its job was asked to stop: the user's request, which the parallel loops
// log at debug level, not a failure. Its text is "Stop requested".
class W5CORE_EXPORT StopRequested : public std::runtime_error
{
public:
    StopRequested();
    ~StopRequested() override;
};

} // namespace W5
