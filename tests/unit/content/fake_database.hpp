#pragma once
// A database that records the statements it is given and fails the ones a test chooses:
// it shows which statements a handler runs, in which transaction, and what it does when
// one of them fails.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/database.hpp"

namespace zarvo::content::test {

struct FakeDatabase : db::Database {
  struct Call {
    std::string sql;
    db::Params params;
    bool inTransaction = false;
  };
  std::vector<Call> calls;
  // A statement for which this answers true fails with "statement failed".
  std::function<bool(const Call&)> failWhen;
  bool failBegin = false;
  bool failCommit = false;
  int commits = 0;
  int rollbacks = 0;
  int openTransactions = 0;

  base::Result<std::int64_t> run(std::string_view sql, const db::Params& params, bool inTx) {
    calls.push_back({std::string(sql), params, inTx});
    if (failWhen && failWhen(calls.back())) return base::fail("statement failed");
    return 1;
  }

  struct Tx : db::Transaction {
    FakeDatabase& db;
    bool finished = false;
    explicit Tx(FakeDatabase& d) : db(d) { ++db.openTransactions; }
    ~Tx() override {
      if (!finished) rollback();
      --db.openTransactions;
    }
    base::Result<std::unique_ptr<db::Rows>> query(std::string_view, const db::Params&) override {
      return base::fail("not supported");
    }
    base::Result<std::int64_t> exec(std::string_view sql, const db::Params& params) override {
      return db.run(sql, params, true);
    }
    base::Result<void> commit() override {
      if (db.failCommit) return base::fail("commit failed");
      finished = true;
      ++db.commits;
      return {};
    }
    void rollback() override {
      if (finished) return;
      finished = true;
      ++db.rollbacks;
    }
  };

  base::Result<std::unique_ptr<db::Rows>> query(std::string_view, const db::Params&) override {
    return base::fail("not supported");
  }
  base::Result<std::int64_t> exec(std::string_view sql, const db::Params& params) override {
    return run(sql, params, false);
  }
  base::Result<std::unique_ptr<db::Transaction>> begin() override {
    if (failBegin) return base::fail("cannot begin");
    return std::make_unique<Tx>(*this);
  }
  base::Result<void> ping() override { return {}; }
};

inline std::string text(const db::Param& p) { return std::get<std::string>(p); }
inline std::int64_t number(const db::Param& p) { return std::get<std::int64_t>(p); }

}  // namespace zarvo::content::test
