#pragma once
// Reaches the statement-fault hook (sqlite::StatementFaults) of a store's connection, for tests
// that make a statement fail in the middle of an operation.

#include "sqlite.hpp"
#include "sync_core/db.hpp"

namespace sync_core::db::detail {

sqlite::StatementFaults& statement_faults(const StateDb& db);

}  // namespace sync_core::db::detail
