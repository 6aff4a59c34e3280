// Compaction of a Jet database into a fresh file; see compact.h.
//
// The copy is made in stages, each in its own file:
//   compact_layout       1. the tables and their definition pages (new Ids)
//   compact_ids          2. object-Id remapping in rows and keys
// then table by table:
//   compact_index_plan   3. how each index gets its entries
//   compact_row_order    4. the order the rows are written in
//   compact_table_copier 5. rows, long values and regenerated keys
//   compact_carried_keys 6. the source's keys where none could be made
//   compact_index_trees  7. one fresh tree per index
//   compact_definitions  8. usage maps; then, after all tables, the
//                           patched definitions
// and last the global usage map (page 1) and the header (page 0).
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
#include "jet/compact/compact_table_copier.h"
#include "jet/db/database.h"
#include "jet/page/header.h"
#include "jet/page/page_writer.h"
#include "jet/record/usage_map_writer.h"

namespace hvq::jet {
namespace {

class Compactor {
 public:
  Compactor(Database& db, PageWriter& out, const CompactOptions& options,
            CompactStats* stats)
      : ctx_(db, out, options, stats),
        records_(
            ctx_.format(), [this]() { return ctx_.Allocate(); },
            [this](uint32_t page, Bytes bytes) {
              return ctx_.Sink(page, bytes);
            }) {}

  Status Run();

 private:
  Status CopyTable(const SourceTable& t, uint32_t number, IdRemapper& ids,
                   TableOutput* out);

  CompactContext ctx_;
  UsageMapRecordSet records_;
};

Status Compactor::CopyTable(const SourceTable& t, uint32_t number,
                            IdRemapper& ids, TableOutput* out) {
  const TableDef& def = t.def;
  ctx_.ReportProgress(number);
  const std::vector<size_t> id_positions =
      IdRemapper::IdColumnPositions(t.name, def);
  HVQ_ASSIGN_OR_RETURN(IndexPlans plans,
                       PlanIndexes(ctx_.format(), def, id_positions));
  HVQ_ASSIGN_OR_RETURN(
      RowOrder order,
      ChooseRowOrder(ctx_, def, PrimaryKeyPlan(def, plans), id_positions, ids));
  TableCopier copier(ctx_, t, number, ids, id_positions, plans, out);
  HVQ_RETURN_IF_ERROR(VisitRowsInOrder(
      ctx_, def, order, [&copier](const RowLocation& loc, Bytes stored) {
        return copier.CopyRow(loc, stored);
      }));
  HVQ_RETURN_IF_ERROR(copier.Finish());
  HVQ_RETURN_IF_ERROR(CarryKeys(ctx_, t, plans, ids, copier.TakeMoves(),
                                copier.ids_changed(), out->live_rows));
  HVQ_RETURN_IF_ERROR(WriteIndexTrees(ctx_, t, plans, out));
  return RegisterUsageMaps(records_, def, out);
}

Status Compactor::Run() {
  HVQ_ASSIGN_OR_RETURN(CompactLayout layout, PlanLayout(ctx_));
  const std::vector<SourceTable>& tables = layout.tables;
  ctx_.set_table_count(static_cast<uint32_t>(tables.size()));
  IdRemapper ids(ctx_.db().catalog(), layout.page_map);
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
      ctx_.format(), [this]() { return ctx_.next_page(); },
      [this]() { return ctx_.Allocate(); }, {},
      [this](uint32_t page, Bytes bytes) { return ctx_.Sink(page, bytes); }));
  CompactStats& stats = ctx_.stats();
  stats.source_pages = ctx_.file().page_count();
  stats.output_pages = ctx_.next_page();
  stats.tables = static_cast<uint32_t>(tables.size());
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
  HVQ_ASSIGN_OR_RETURN(std::unique_ptr<PageWriter> writer,
                       PageWriter::ForFd(output_fd, db.format(), key));
  Compactor compactor(db, *writer, options, &stats);
  HVQ_RETURN_IF_ERROR(compactor.Run());
  HVQ_RETURN_IF_ERROR(writer->WritePage(0, header_page));
  HVQ_RETURN_IF_ERROR(writer->Finish());
  if (stats_out != nullptr) *stats_out = stats;
  return Status::Ok();
}

}  // namespace hvq::jet
