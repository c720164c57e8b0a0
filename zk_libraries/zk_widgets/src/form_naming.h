#pragma once

#include <QString>

namespace zkw_form {

// Forms built in code keep the object names that tests and style sheets address them by.
template<class W> W* named(W* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

} // namespace zkw_form
