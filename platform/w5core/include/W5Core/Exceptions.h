#pragma once
#include <W5Core/w5core_export.h>

#include <QString>

#include <exception>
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

} // namespace W5
