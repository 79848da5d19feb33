// The rows of one table as a write would find them, for the checks a service
// makes before it writes: the row cache, or for a write planned ahead (a
// cloud import) the cache with the rows that the plan writes before it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/dao/dao_base.hpp"

namespace velmora {

template <class M>
class RowView {
public:
    using Pred = std::function<bool(const M&)>;

    virtual ~RowView() = default;
    // The id of a row that `pred` holds for, none when no row does.
    virtual std::optional<std::string> find_id(const Pred& pred) const = 0;
};

template <class M>
class CachedRows final : public RowView<M> {
public:
    explicit CachedRows(const BaseDao<M>& dao) : dao_(dao) {}

    std::optional<std::string> find_id(const typename RowView<M>::Pred& pred) const override {
        auto row = dao_.find_cached(pred);
        if (!row) return std::nullopt;
        return row->read()->id;
    }

private:
    const BaseDao<M>& dao_;
};

}  // namespace velmora
