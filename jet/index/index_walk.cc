// Bounded index tree walk; contract in index_walk.h.
#include "jet/index/index_walk.h"

#include <unordered_set>
#include <utility>

#include "jet/page/page_file.h"

namespace hvq::jet {
namespace {

// Formats a page number for messages, so 42 gives "page 42".
std::string PageName(uint32_t page) { return "page " + std::to_string(page); }

// Leaves child_page out of the comparison, so an intermediate entry can match the leaf entry it
// repeats whatever its own child pointer holds.
bool SameRow(const IndexEntry& a, const IndexEntry& b) {
  return a.key == b.key && a.data_page == b.data_page &&
         a.data_row == b.data_row;
}

// Holds the state of one walk. The constructor keeps references to the caller's source, visitor
// and options, so a Walker must not outlive the WalkIndex call that made it. visited_ is shared by
// the descent and by the trailing-chain phase that follows it.
class Walker {
 public:
  Walker(const IndexPageSource& source,
         const std::function<Status(const IndexWalkEntry&)>& visit,
         std::vector<IndexProblem>* problems, IndexWalkStats* stats,
         const IndexWalkOptions& options)
      : source_(source),
        visit_(visit),
        problems_(problems),
        stats_(stats),
        options_(options) {}

  // The order matters. CheckLeafChain compares only the leaves met during the descent, and it
  // leaves the last one's next pointer unchecked. FollowTrailingLeaves then continues from that
  // pointer. The root is passed as its own origin, so a bad root number is reported at that
  // number, offset 0.
  Status Run(uint32_t root) {
    HVQ_RETURN_IF_ERROR(CheckPointer(root, root, 0, "index root"));
    // The root's last entry has nothing to be compared with; Visit just needs somewhere to write
    // it.
    IndexEntry last;
    bool has_last = false;
    HVQ_RETURN_IF_ERROR(Visit(root, 1, root, 0, &last, &has_last));
    CheckLeafChain();
    return FollowTrailingLeaves();
  }

 private:
  // One leaf as met during the descent, in tree order. prev and next are the pointers stored on
  // the page; depth is used for the same-level check.
  struct Leaf {
    uint32_t page;
    uint32_t prev;
    uint32_t next;
    uint32_t depth;
  };

  // Records a non-fatal finding; it is dropped when the caller passed no problems vector.
  void Problem(uint32_t page, uint32_t offset, std::string what) {
    if (problems_) problems_->push_back({page, offset, std::move(what)});
  }

  // Page 0 and any number at or past page_count are rejected before a read is tried. The error
  // names the page and offset holding the pointer, not the target. With page_count 100, target 100
  // fails and target 99 passes.
  Status CheckPointer(uint32_t target, uint32_t from_page, uint32_t from_offset,
                      const char* what) const {
    if (target == 0 || target >= source_.page_count) {
      return Status::Corruption(
          std::string(what) + " points to page " + std::to_string(target) +
              ", file has " + std::to_string(source_.page_count) + " pages",
          from_page, from_offset);
    }
    return Status::Ok();
  }

  // The page is marked visited before it is read. So any second arrival is Corruption, whether it
  // comes from a true cycle or from two parents sharing one child. stats->pages records the page
  // even when its read or parse then fails.
  Result<IndexPage> Load(uint32_t page, uint32_t from_page,
                         uint32_t from_offset) {
    if (!visited_.insert(page).second) {
      return Status::Corruption(
          "index " + PageName(page) + " is reached twice (cycle)", from_page,
          from_offset);
    }
    if (stats_) stats_->pages.push_back(page);
    HVQ_RETURN_IF_ERROR(source_.read(page, &buffer_));
    HVQ_ASSIGN_OR_RETURN(IndexPage parsed,
                         ParseIndexPage(*source_.format, buffer_, page));
    return parsed;
  }

  // The visitor gets a pointer into page.entries that is valid only during the call. The entries
  // are added to stats only after every visit succeeds. *last keeps its old value when the page
  // has no entries.
  Status Yield(const IndexPage& page, uint32_t number, IndexEntry* last,
               bool* has_last) {
    for (size_t i = 0; i < page.entries.size(); ++i) {
      IndexWalkEntry e{&page.entries[i], number, page.entry_offsets[i]};
      HVQ_RETURN_IF_ERROR(visit_(e));
    }
    if (stats_) stats_->entries += page.entries.size();
    if (!page.entries.empty()) {
      *last = page.entries.back();
      *has_last = true;
    }
    return Status::Ok();
  }

  // Visits the subtree at `number`; on return *last holds its last leaf
  // entry when it has one.
  Status Visit(uint32_t number, uint32_t depth, uint32_t from_page,
               uint32_t from_offset, IndexEntry* last, bool* has_last) {
    // The root is at depth 1, so max_depth 16 allows 16 levels. The page that would be the 17th
    // level fails before it is loaded, and the error is reported at its parent's pointer.
    if (depth > options_.max_depth) {
      return Status::Corruption(
          "index deeper than " + std::to_string(options_.max_depth) + " levels",
          from_page, from_offset);
    }
    HVQ_ASSIGN_OR_RETURN(IndexPage page, Load(number, from_page, from_offset));
    if (stats_) stats_->depth = std::max(stats_->depth, depth);
    if (page.leaf) {
      if (stats_) ++stats_->leaf_pages;
      // Leaves are appended in descent order, which is key order; CheckLeafChain depends on this.
      leaves_.push_back({number, page.prev_page, page.next_page, depth});
      return Yield(page, number, last, has_last);
    }
    if (stats_) ++stats_->intermediate_pages;
    // Reported but not fatal: the walk returns OK with *has_last unchanged, so the parent then
    // reports an empty child.
    if (page.entries.empty() && page.tail_page == 0) {
      Problem(number, 0, "intermediate page without children");
    }
    for (size_t i = 0; i < page.entries.size(); ++i) {
      const IndexEntry& e = page.entries[i];
      const uint32_t at = page.entry_offsets[i];
      HVQ_RETURN_IF_ERROR(
          CheckPointer(e.child_page, number, at, "intermediate entry"));
      // Fresh per child, so each comparison sees only that child's subtree.
      IndexEntry child_last;
      bool child_has_last = false;
      HVQ_RETURN_IF_ERROR(Visit(e.child_page, depth + 1, number, at,
                                &child_last, &child_has_last));
      if (!child_has_last) {
        Problem(number, at,
                "intermediate entry points to empty " + PageName(e.child_page));
      } else if (!SameRow(child_last, e)) {
        Problem(number, at,
                "intermediate entry differs from the last entry of child " +
                    PageName(e.child_page));
      }
      // Passes the subtree's last leaf entry upward, so the parent's own entry for this page is
      // compared with the deepest last entry.
      if (child_has_last) {
        *last = std::move(child_last);
        *has_last = true;
      }
    }
    // The tail child has no stored entry to compare with, so its last entry flows straight into
    // the caller's *last. Its pointer sits at the format's fixed tail offset.
    if (page.tail_page != 0) {
      const uint32_t at = source_.format->index_tail_offset;
      HVQ_RETURN_IF_ERROR(
          CheckPointer(page.tail_page, number, at, "tail pointer"));
      HVQ_RETURN_IF_ERROR(
          Visit(page.tail_page, depth + 1, number, at, last, has_last));
    }
    return Status::Ok();
  }

  // Expected neighbours come from the position in leaves_. For leaves [10, 11, 12], page 11 must
  // have prev 10 and next 12, and page 10 must have prev 0. Each leaf's depth is compared with the
  // first leaf's depth.
  void CheckLeafChain() {
    for (size_t i = 0; i < leaves_.size(); ++i) {
      const Leaf& leaf = leaves_[i];
      const uint32_t want_prev = i > 0 ? leaves_[i - 1].page : 0;
      const uint32_t want_next =
          i + 1 < leaves_.size() ? leaves_[i + 1].page : 0;
      if (leaf.prev != want_prev) {
        Problem(leaf.page, source_.format->index_prev_offset,
                "leaf prev pointer is " + std::to_string(leaf.prev) +
                    ", tree order says " + std::to_string(want_prev));
      }
      // The last leaf may point on to leaves the tree does not know yet.
      if (i + 1 < leaves_.size() && leaf.next != want_next) {
        Problem(leaf.page, source_.format->index_next_offset,
                "leaf next pointer is " + std::to_string(leaf.next) +
                    ", tree order says " + std::to_string(want_next));
      }
      if (leaf.depth != leaves_[0].depth) {
        Problem(leaf.page, 0,
                "leaf at depth " + std::to_string(leaf.depth) +
                    ", other leaves at " + std::to_string(leaves_[0].depth));
      }
    }
  }

  // Follows next pointers past the last descended leaf. A pointer back to any visited page is
  // reported as a problem and ends the walk with OK. Every page Load accepts joins visited_, so
  // the loop ends within page_count steps. Trailing leaves are counted in stats but are not added
  // to leaves_, and their depth is not checked.
  Status FollowTrailingLeaves() {
    if (leaves_.empty()) return Status::Ok();
    uint32_t from = leaves_.back().page;
    uint32_t next = leaves_.back().next;
    const uint32_t at = source_.format->index_next_offset;
    while (next != 0) {
      HVQ_RETURN_IF_ERROR(CheckPointer(next, from, at, "leaf next pointer"));
      // Checked before Load, which would turn the same situation into a fatal cycle error.
      if (visited_.count(next)) {
        Problem(from, at, "leaf next pointer leads back to " + PageName(next));
        return Status::Ok();
      }
      HVQ_ASSIGN_OR_RETURN(IndexPage page, Load(next, from, at));
      if (!page.leaf) {
        return Status::Corruption(
            "leaf next pointer leads to intermediate " + PageName(next), from,
            at);
      }
      if (page.prev_page != from) {
        Problem(next, source_.format->index_prev_offset,
                "leaf prev pointer is " + std::to_string(page.prev_page) +
                    ", expected " + std::to_string(from));
      }
      if (stats_) ++stats_->leaf_pages;
      // The trailing leaves' last entry has no parent entry to be compared with, so it is
      // discarded.
      IndexEntry last;
      bool has_last = false;
      HVQ_RETURN_IF_ERROR(Yield(page, next, &last, &has_last));
      from = next;
      next = page.next_page;
    }
    return Status::Ok();
  }

  const IndexPageSource& source_;
  const std::function<Status(const IndexWalkEntry&)>& visit_;
  std::vector<IndexProblem>* problems_;
  IndexWalkStats* stats_;
  const IndexWalkOptions& options_;
  std::unordered_set<uint32_t> visited_;
  std::vector<Leaf> leaves_;
  // Reused for every page read during the walk.
  std::vector<uint8_t> buffer_;
};

}  // namespace

// The read function captures the file by reference, so the source is valid only while the file
// stays open. It sizes the buffer to the page size before each read.
IndexPageSource PageSourceFor(PageFile& file) {
  IndexPageSource source;
  source.format = &file.format();
  source.page_count = file.page_count();
  source.read = [&file](uint32_t page, std::vector<uint8_t>* out) {
    out->resize(file.page_size());
    return file.ReadPage(page, *out);
  };
  return source;
}

Status WalkIndex(const IndexPageSource& source, uint32_t root_page,
                 const std::function<Status(const IndexWalkEntry&)>& visit,
                 std::vector<IndexProblem>* problems, IndexWalkStats* stats,
                 const IndexWalkOptions& options) {
  // Rejected before any page is read, so a default-constructed source yields InvalidArgument
  // rather than a crash.
  if (source.format == nullptr || !source.read) {
    return Status::InvalidArgument("index page source is not set up");
  }
  Walker walker(source, visit, problems, stats, options);
  return walker.Run(root_page);
}

// Copies each entry as it is visited. On any fatal status the entries gathered so far are dropped
// and only the status is returned.
Result<std::vector<IndexEntry>> ReadIndexEntries(
    const IndexPageSource& source, uint32_t root_page,
    std::vector<IndexProblem>* problems) {
  std::vector<IndexEntry> out;
  HVQ_RETURN_IF_ERROR(WalkIndex(
      source, root_page,
      [&](const IndexWalkEntry& e) {
        out.push_back(*e.entry);
        return Status::Ok();
      },
      problems));
  return out;
}

}  // namespace hvq::jet
