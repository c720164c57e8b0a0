#pragma once

#include <functional>
#include <map>

namespace zk::utils {

// Creators of products by key. The map is open so that static initialisers can register a creator
// (a later registration for a key replaces the earlier one).
template<class Key, class Product> class Factory
{
public:
    using creator_t = std::function<Product*()>;

    std::map<Key, creator_t>& creators() { return m_creators; }
    const std::map<Key, creator_t>& creators() const { return m_creators; }

    // Null for a key without a creator, or with a null one.
    Product* create(const Key& key) const
    {
        const auto it = m_creators.find(key);
        if (it == m_creators.end() || !it->second)
            return nullptr;
        return it->second();
    }

    bool has(const Key& key) const
    {
        const auto it = m_creators.find(key);
        return it != m_creators.end() && static_cast<bool>(it->second);
    }

private:
    std::map<Key, creator_t> m_creators;
};

} // namespace zk::utils
