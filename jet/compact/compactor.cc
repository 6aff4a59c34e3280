// Compaction of a Jet database into a fresh file; see compact.h.
//
// The copy is made in stages, each in its own file:
//   compact_layout       1. the tables and their definition pages (new Ids)
//   compact_ids          2. object-Id remapping in rows and keys
// then table by table:
//   compact_index_plan   3. how each index gets its entries
//   compact_row_order    4. the order the rows are written in
//   compact_table_copier 5. rows, long values and regenerated keys
//   compact_carried_keys 6. the source's keys where its index is sound or
//                           where none could be made
//   compact_index_trees  7. one fresh tree per index
//   compact_definitions  8. usage maps; then, after all tables, the
//                           patched definitions
// and last the global usage map (page 1) and the header (page 0).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "jet/compact/compact.h"
#include "jet/compact/compact_carried_keys.h"
#include "jet/compact/compact_context.h"
#include "jet/compact/compact_definitions.h"
#include "jet/compact/compact_ids.h"
#include "jet/compact/compact_index_plan.h"
#include "jet/compact/compact_index_trees.h"
#include "jet/compact/compact_layout.h"
#include "jet/compact/compact_row_order.h"
#include "jet/compact/compact_salvage.h"
#include "jet/compact/compact_table_copier.h"
#include "jet/db/database.h"
#include "jet/page/header.h"
#include "jet/page/page_writer.h"
#include "jet/record/row.h"
#include "jet/record/usage_map_writer.h"

namespace hvq::jet {
namespace {

class Compactor {
 public:
  // `error_table`: the copy gets MSysCompactError, listing every loss.
  Compactor(Database& db, PageWriter& out, const CompactOptions& options,
            CompactStats* stats, bool error_table)
      : ctx_(db, out, options, stats),
        error_table_(error_table),
        records_(ctx_.format(), ctx_.allocator(), ctx_.sink()) {}

  Status Run();
  const LossList& losses() const { return ctx_.losses(); }

 private:
  Status CopyTable(const SourceTable& t, uint32_t number, IdRemapper& ids,
                   TableOutput* out);
  // Copies the rows of `t` in scan order when that is the order stage 4
  // would give them (a primary key on rows stored in key order), without
  // stage 4's pass over the rows; then the rest of the table. False, with
  // nothing of the attempt left (pages, losses, statistics, `out`), when
  // the order breaks, something is lost or the key stops being
  // regenerated; the table is then copied the usual way.
  Result<bool> CopyInScanOrder(const SourceTable& t, uint32_t number,
                               IdRemapper& ids,
                               const std::vector<size_t>& id_positions,
                               IndexPlans& plans, TableOutput* out);
  // Stages 4 to 8 in the order stage 4 chooses. With `second_thread`,
  // keys are made on a KeyPipeline where the plans allow; false, with
  // nothing of the attempt left, when it gives up (the caller copies the
  // table again on one thread).
  Result<bool> CopyInChosenOrder(const SourceTable& t, uint32_t number,
                                 IdRemapper& ids,
                                 const std::vector<size_t>& id_positions,
                                 IndexPlans& plans, bool second_thread,
                                 TableOutput* out);
  // Takes the copy back to `mark` and empties `out`; false (the table is
  // to be copied again).
  Result<bool> GiveBack(const CompactContext::Mark& mark, TableOutput* out);
  // Stages 6 to 8 for a table whose rows are copied.
  Status FinishTable(const SourceTable& t, IndexPlans& plans,
                     const IdRemapper& ids, TableCopier& copier,
                     TableOutput* out);
  // A row of `t` that does not come from the source.
  struct AddedRow {
    int32_t id = 0;  // catalog rows: the Id in the copy
    std::vector<uint8_t> bytes;
  };
  // The catalog's entries for tables it lacks (by Id), or the losses for
  // MSysCompactError.
  Result<std::vector<AddedRow>> AddedRows(const SourceTable& t);
  // Copies a row the copy adds; one the copier would drop (under a damaged
  // definition) refuses the compaction: nothing could name the table.
  Status CopyAddedRow(const SourceTable& t, TableCopier& copier, Bytes row);
  // False for a catalog row naming a table the copy leaves out.
  bool KeepCatalogRow(const TableDef& def, Bytes stored);
  // The Id a catalog row has in the copy.
  int32_t NewCatalogId(const TableDef& def, IdRemapper& ids,
                       const std::vector<size_t>& id_positions, Bytes stored);

  CompactContext ctx_;
  const bool error_table_;
  UsageMapRecordSet records_;
  CompactLayout layout_;
};

bool Compactor::KeepCatalogRow(const TableDef& def, Bytes stored) {
  auto slices = CrackRow(ctx_.format(), def, stored, 0, 0);
  if (!slices.ok()) return true;  // the copier records it
  int64_t id = 0, type = 0;
  for (const ColumnSlice& s : *slices) {
    if (!s.present) continue;
    auto v = DecodeSlice(ctx_.file(), s, ctx_.code_page());
    if (!v.ok()) continue;
    if (s.column->name == "Id") id = v->i;
    if (s.column->name == "Type") type = v->i;
  }
  return type != kObjectTypeTable ||
         !layout_.dropped.count(static_cast<uint32_t>(id) & 0x00FFFFFF);
}

Result<std::vector<Compactor::AddedRow>> Compactor::AddedRows(
    const SourceTable& t) {
  std::vector<AddedRow> rows;
  if (t.def.first_page == kCatalogTdefPage) {
    for (const CatalogEntry& e : layout_.added) {
      AddedRow r;
      r.id = static_cast<int32_t>((static_cast<uint32_t>(e.id) & 0xFF000000u) |
                                  layout_.page_map.at(e.tdef_page()));
      HVQ_ASSIGN_OR_RETURN(
          r.bytes, CatalogTableRow(ctx_.file(), t.def, ctx_.code_page(), e,
                                   ctx_.db().header().creation_date));
      rows.push_back(std::move(r));
    }
    std::sort(rows.begin(), rows.end(),
              [](const AddedRow& a, const AddedRow& b) { return a.id < b.id; });
  } else if (t.def.first_page == kCompactErrorSourcePage) {
    const LossList& losses = ctx_.losses();
    for (const Loss& l : losses) {
      AddedRow r;
      HVQ_ASSIGN_OR_RETURN(
          r.bytes, CompactErrorRow(ctx_.format(), t.def, ctx_.code_page(), l));
      rows.push_back(std::move(r));
    }
    ctx_.stats().losses = losses.size();
  }
  return rows;
}

Status Compactor::CopyAddedRow(const SourceTable& t, TableCopier& copier,
                               Bytes row) {
  const size_t before = ctx_.losses().size();
  HVQ_RETURN_IF_ERROR(copier.CopyRow(RowLocation{}, row));
  if (ctx_.losses().size() != before) {
    return Status::Corruption("the definition of '" + t.name +
                                  "' is damaged: a row the copy adds to it "
                                  "cannot be written",
                              t.def.first_page, 0);
  }
  return Status::Ok();
}

int32_t Compactor::NewCatalogId(const TableDef& def, IdRemapper& ids,
                                const std::vector<size_t>& id_positions,
                                Bytes stored) {
  std::vector<uint8_t> row(stored.begin(), stored.end());
  auto slices = CrackRow(ctx_.format(), def, row, 0, 0);
  if (!slices.ok()) return 0;
  ids.Remap(id_positions, *slices, row);
  for (const ColumnSlice& s : *slices) {
    if (s.column->name == "Id" && s.present && s.data.size() == 4) {
      return static_cast<int32_t>(LoadU32Le(s.data.data()));
    }
  }
  return 0;
}

Result<bool> Compactor::GiveBack(const CompactContext::Mark& mark,
                                 TableOutput* out) {
  *out = TableOutput{};
  HVQ_RETURN_IF_ERROR(ctx_.Rewind(mark));
  return false;
}

Status Compactor::FinishTable(const SourceTable& t, IndexPlans& plans,
                              const IdRemapper& ids, TableCopier& copier,
                              TableOutput* out) {
  HVQ_RETURN_IF_ERROR(copier.Finish());
  if (copier.keys_pipelined()) ++ctx_.stats().tables_keyed_on_second_thread;
  HVQ_RETURN_IF_ERROR(CarryKeys(ctx_, t, plans, ids, copier.TakeMoves(),
                                copier.ids_changed(), out->live_rows));
  HVQ_RETURN_IF_ERROR(WriteIndexTrees(ctx_, t, plans, out));
  return RegisterUsageMaps(records_, t.def, out);
}

Result<bool> Compactor::CopyInScanOrder(const SourceTable& t, uint32_t number,
                                        IdRemapper& ids,
                                        const std::vector<size_t>& id_positions,
                                        IndexPlans& plans, TableOutput* out) {
  const TableDef& def = t.def;
  IndexBuild* pk = PrimaryKeyPlan(def, plans);
  const CompactContext::Mark mark = ctx_.MarkProgress();
  TableCopier copier(ctx_, t, number, ids, id_positions, plans, out);
  copier.WatchKeyOrder(static_cast<size_t>(pk - plans.builds.data()),
                       pk->index->unique() && ctx_.salvaging());
  // While the order holds, the key's leaves are written as rows are placed.
  pk->written_ahead = StreamingIndexWriter::Ahead(ctx_.format(), t.new_first);
  if (ctx_.keys_on_second_thread()) copier.PipelineKeys();
  auto given_up = [&] {
    return copier.key_order_broken() || ctx_.losses().size() != mark.losses;
  };
  RowOrder scan_order;
  Status st = VisitRowsInOrder(
      ctx_, def, scan_order, [&](const RowLocation& loc, Bytes stored) {
        HVQ_RETURN_IF_ERROR(copier.CopyRow(loc, stored));
        return given_up() ? Status::Internal("scan order given up")
                          : Status::Ok();
      });
  copier.SettleKeys();
  if (!st.ok() || given_up()) return GiveBack(mark, out);
  ++ctx_.stats().tables_in_key_order;
  HVQ_RETURN_IF_ERROR(FinishTable(t, plans, ids, copier, out));
  return true;
}

Result<bool> Compactor::CopyInChosenOrder(
    const SourceTable& t, uint32_t number, IdRemapper& ids,
    const std::vector<size_t>& id_positions, IndexPlans& plans,
    bool second_thread, TableOutput* out) {
  const TableDef& def = t.def;
  const CompactContext::Mark mark = ctx_.MarkProgress();
  HVQ_ASSIGN_OR_RETURN(
      RowOrder order,
      ChooseRowOrder(ctx_, def, PrimaryKeyPlan(def, plans), id_positions, ids));
  TableCopier copier(ctx_, t, number, ids, id_positions, plans, out);
  const bool filter =
      def.first_page == kCatalogTdefPage && !layout_.dropped.empty();
  HVQ_ASSIGN_OR_RETURN(std::vector<AddedRow> added, AddedRows(t));
  // Rows that do not come from the source have no source keys to keep.
  if (!added.empty()) RegenerateAllKeys(plans);
  if (second_thread) copier.PipelineKeys();
  // Added catalog rows go where the key order (on Id) puts them.
  const IndexBuild* pk = PrimaryKeyPlan(def, plans);
  const bool by_id = !added.empty() && order.kind != RowOrderKind::kScan &&
                     pk != nullptr && pk->positions.size() == 1 &&
                     def.columns[pk->positions[0]].name == "Id";
  size_t next_added = 0;
  if (def.first_page != kCompactErrorSourcePage) {
    Status st = VisitRowsInOrder(
        ctx_, def, order, [&](const RowLocation& loc, Bytes stored) -> Status {
          if (filter && !KeepCatalogRow(def, stored)) return Status::Ok();
          if (by_id) {
            const int32_t id = NewCatalogId(def, ids, id_positions, stored);
            while (next_added < added.size() && added[next_added].id < id) {
              HVQ_RETURN_IF_ERROR(
                  CopyAddedRow(t, copier, added[next_added++].bytes));
            }
          }
          HVQ_RETURN_IF_ERROR(copier.CopyRow(loc, stored));
          return copier.keys_given_up()
                     ? Status::Internal("second thread given up")
                     : Status::Ok();
        });
    copier.SettleKeys();
    if (copier.keys_given_up()) return GiveBack(mark, out);
    HVQ_RETURN_IF_ERROR(st);
  }
  for (; next_added < added.size(); ++next_added) {
    HVQ_RETURN_IF_ERROR(CopyAddedRow(t, copier, added[next_added].bytes));
  }
  HVQ_RETURN_IF_ERROR(FinishTable(t, plans, ids, copier, out));
  return true;
}

Status Compactor::CopyTable(const SourceTable& t, uint32_t number,
                            IdRemapper& ids, TableOutput* out) {
  const TableDef& def = t.def;
  ctx_.ReportProgress(number);
  ctx_.set_current_table(t.name);
  const std::vector<size_t> id_positions =
      IdRemapper::IdColumnPositions(t.name, def);
  HVQ_ASSIGN_OR_RETURN(IndexPlans plans,
                       PlanIndexes(ctx_.format(), def, id_positions));
  // The catalog and the error table get rows of their own; the scan order
  // is tried for a primary key whose keys are regenerated.
  const bool own_rows = def.first_page == kCatalogTdefPage ||
                        def.first_page == kCompactErrorSourcePage;
  const IndexBuild* pk_plan = PrimaryKeyPlan(def, plans);
  if (!own_rows && pk_plan != nullptr && !pk_plan->carry && !pk_plan->keep) {
    HVQ_ASSIGN_OR_RETURN(
        bool copied, CopyInScanOrder(t, number, ids, id_positions, plans, out));
    if (copied) return Status::Ok();
    // The attempt may have turned plans to carrying and filled sorters.
    HVQ_ASSIGN_OR_RETURN(plans, PlanIndexes(ctx_.format(), def, id_positions));
  }
  // Keys on a second thread, then (given back) on this one.
  if (!own_rows && ctx_.keys_on_second_thread()) {
    HVQ_ASSIGN_OR_RETURN(bool copied,
                         CopyInChosenOrder(t, number, ids, id_positions, plans,
                                           /*second_thread=*/true, out));
    if (copied) return Status::Ok();
    HVQ_ASSIGN_OR_RETURN(plans, PlanIndexes(ctx_.format(), def, id_positions));
  }
  HVQ_ASSIGN_OR_RETURN(bool copied,
                       CopyInChosenOrder(t, number, ids, id_positions, plans,
                                         /*second_thread=*/false, out));
  (void)copied;  // true: nothing gives back on one thread
  return Status::Ok();
}

Status Compactor::Run() {
  ctx_.RecordLosses(ctx_.db().open_losses());
  HVQ_ASSIGN_OR_RETURN(layout_, PlanLayout(ctx_, error_table_));
  const CompactLayout& layout = layout_;
  const std::vector<SourceTable>& tables = layout.tables;
  ctx_.set_table_count(static_cast<uint32_t>(tables.size()));
  std::vector<CatalogEntry> catalog = ctx_.db().catalog();
  catalog.insert(catalog.end(), layout.added.begin(), layout.added.end());
  IdRemapper ids(catalog, layout.page_map);
  std::vector<TableOutput> outputs(tables.size());
  for (size_t i = 0; i < tables.size(); ++i) {
    Status st =
        CopyTable(tables[i], static_cast<uint32_t>(i + 1), ids, &outputs[i]);
    if (!st.ok()) {
      return st.WithContext("table '" + tables[i].name + "'");
    }
  }
  HVQ_ASSIGN_OR_RETURN(std::vector<RowPointer> where, records_.Place());
  for (size_t i = 0; i < tables.size(); ++i) {
    HVQ_RETURN_IF_ERROR(
        WriteDefinition(ctx_, tables[i], outputs[i], where, layout.page_map));
  }
  HVQ_RETURN_IF_ERROR(WriteGlobalUsageMap(
      ctx_.format(), [this]() { return ctx_.next_page(); }, ctx_.allocator(),
      {}, ctx_.sink()));
  CompactStats& stats = ctx_.stats();
  stats.source_pages = ctx_.file().page_count();
  stats.output_pages = ctx_.next_page();
  stats.tables = static_cast<uint32_t>(tables.size());
  stats.lost = ctx_.losses();
  return Status::Ok();
}

// A non-zero database key for a copy that is to be encrypted.
uint32_t FreshDatabaseKey() {
  std::random_device rd;
  uint32_t key = 0;
  while (key == 0) key = rd();
  return key;
}

}  // namespace

Status CompactDatabase(const CompactOptions& options, int output_fd,
                       CompactStats* stats_out) {
  CompactStats stats;
  OpenOptions open;
  open.password = options.password;
  open.salvage = !options.strict;
  auto opened = Database::Open(options.source_path, open);
  if (!opened.ok()) {
    const Status& st = opened.status();
    if (st.code() == StatusCode::kPermissionDenied) {
      return Status::PermissionDenied("wrong password for " +
                                      options.source_path);
    }
    return st.WithContext(options.source_path);
  }
  Database& db = **opened;
  PageFile& file = db.pages();
  HVQ_ASSIGN_OR_RETURN(std::vector<uint8_t> header_page,
                       file.ReadRawHeaderPage());
  uint32_t key = db.header().database_key;
  if (options.encrypt && key == 0) {
    Header h = db.header();
    h.database_key = FreshDatabaseKey();
    HVQ_RETURN_IF_ERROR(EncodeHeader(h, header_page));
    key = h.database_key;
  }
  // A first pass finds what is lost; when something is, the copy is made
  // again with MSysCompactError.
  for (bool error_table : {false, true}) {
    if (error_table && ftruncate(output_fd, 0) != 0) {
      return Status::FromErrno("cannot empty the copy", errno);
    }
    stats = CompactStats{};
    HVQ_ASSIGN_OR_RETURN(std::unique_ptr<PageWriter> writer,
                         PageWriter::ForFd(output_fd, db.format(), key));
    Compactor compactor(db, *writer, options, &stats, error_table);
    HVQ_RETURN_IF_ERROR(compactor.Run());
    HVQ_RETURN_IF_ERROR(writer->WritePage(0, header_page));
    HVQ_RETURN_IF_ERROR(writer->Finish());
    if (compactor.losses().empty()) break;
  }
  if (stats_out != nullptr) *stats_out = stats;
  return Status::Ok();
}

}  // namespace hvq::jet
