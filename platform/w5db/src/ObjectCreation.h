#pragma once

#include <QByteArray>

class W5Object;

namespace zk::db::detail {

// An empty object of a class registered with TreeItemModel::registerObjectClass; null when unknown.
W5Object* createRegisteredObject(const QByteArray& objectClass);
bool isItemClassRegistered(const QByteArray& itemClass);

} // namespace zk::db::detail
