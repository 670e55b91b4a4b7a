// Per-thread bookkeeping shared by the two asynchronous subsystems that
// complete in groups, asynchronous copies and warpgroup MMAs: issued
// operations collect in an open group, a commit closes it, and a wait
// retires the oldest committed groups down to a depth.
#pragma once

#include <cstddef>
#include <cstdio>
#include <deque>
#include <utility>
#include <vector>

#include "emudev/detail/context.h"

namespace emudev::detail {

template <class Op>
struct CommitGroups {
  std::vector<Op> open;                // issued, not yet committed
  std::deque<std::vector<Op>> groups;  // committed, oldest first

  void issue(Op op) { open.push_back(std::move(op)); }

  // An empty group is complete as soon as it is committed.
  void commit() {
    groups.push_back(std::move(open));
    open.clear();
  }

  // Completes the operations of the oldest groups, in issue order, until at
  // most n groups are pending.
  template <class Complete>
  void retire_to(int n, Complete&& complete) {
    while (groups.size() > static_cast<std::size_t>(n)) {
      for (Op& op : groups.front()) complete(op);
      groups.pop_front();
    }
  }

  // A thread that ends with operations nobody waited for could not rely on
  // any of them: fails the launch, naming the subsystem (`who`), what was
  // left (`what`) and the rule (`rule`).
  void fail_if_unwaited(const char* who, const char* what, const char* rule) const {
    std::size_t in_groups = 0;
    for (const auto& g : groups) in_groups += g.size();
    if (open.empty() && in_groups == 0) return;
    char buf[300];
    std::snprintf(buf, sizeof buf,
                  "%s: the thread exits with %zu %s it never waited for (%zu not committed, %zu in committed "
                  "groups); %s",
                  who, open.size() + in_groups, what, open.size(), in_groups, rule);
    fail(buf);
  }
};

}  // namespace emudev::detail
