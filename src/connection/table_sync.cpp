/*
 * Streams a preset's SELECT from a source database into JSON record batches, uploads them, and
 * then decides whether the table's watermark may advance. syncOneTable picks a start point from
 * the stored watermark and reads the source clock. It then builds and runs the query and encodes
 * rows on the calling thread into RecordBatch buffers. A sender thread takes those buffers from a
 * two-slot queue and passes them to sendBatchWithSplit. That function posts each batch and splits
 * it in half on splittable errors, down to single records. After the stream ends, a clean pass
 * stores the source clock as the new watermark; otherwise the highest incremental value from fully
 * delivered batches may be saved as a resume point.
 */
#include "connection/table_sync.h"

#include <thread>

#include "cloud/base.h"
#include "cloud/transport.h"
#include "connection/query_builder.h"
#include "connection/record.h"
#include "connection/watermark.h"
#include "platform/cpu_gate.h"
#include "platform/gzip.h"
#include "platform/queue.h"

namespace zs::connection {

using namespace std::chrono;

// buf holds the records joined by commas, and starts holds each record's offset. A record ends one
// byte before the next start, which skips the comma. For example, with buf "{a},{bc}" and starts
// {0,4}, record(0) is substr(0,3) = "{a}" and record(1) is substr(4,4) = "{bc}".
std::string_view RecordBatch::record(size_t i) const {
  size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : buf.size();
  return std::string_view(buf).substr(starts[i], end - starts[i]);
}

// Returns records lo to hi-1 together with the commas between them, so wrapping the slice in
// brackets gives a JSON array. slice(0,2) of "{a},{bc}" is the whole buffer.
std::string_view RecordBatch::slice(size_t lo, size_t hi) const {
  if (lo >= hi) return {};
  size_t end = hi < starts.size() ? starts[hi] - 1 : buf.size();
  return std::string_view(buf).substr(starts[lo], end - starts[lo]);
}

namespace {

// Falls back to "?" when the record text does not parse as JSON.
std::string idOf(std::string_view recordJSON) {
  auto j = parseJson(recordJSON);
  return j ? pickID(*j) : "?";
}

// "YYYY-MM-DD HH:MM:SS" of an instant that holds source wall-clock digits as UTC.
std::string sqlTimeText(SysTime t) { return formatStoredUTC(floor<seconds>(t)).substr(0, 19); }

// Go's text of a time.Time: "2025-03-01 12:34:56.5 +0000 UTC".
std::string timeText(SysTime t) { return formatStoredUTC(t); }

// Rounds to milliseconds for the summary lines and to whole seconds for progress and error text.
std::string elapsedText(steady_clock::duration d, bool millis) {
  return millis ? durationString(round<milliseconds>(d)) : durationString(round<seconds>(d));
}

}  // namespace

// Gives one id for a single record and "first..last" for a range; it is used only in log lines.
std::string batchIDRange(const RecordBatch& b, size_t lo, size_t hi) {
  if (lo >= hi) return "(empty)";
  if (hi - lo == 1) return idOf(b.record(lo));
  return idOf(b.record(lo)) + ".." + idOf(b.record(hi - 1));
}

// Returns counts of records sent, failed and rejected for [lo, hi). A rejection counts the whole
// range as sent and does not split it. An error that isSplittable refuses fails the whole range
// without splitting. Any other error halves the range, until it is down to one record or reaches
// kMaxSplitDepth.
SplitCounts sendBatchWithSplit(http::Client& client, const std::string& batchURL, const std::string& apiKey,
                               const std::string& target, const std::string& connName, const RecordBatch& batch,
                               size_t lo, size_t hi, activity::Logger& log, int batchNo, int depth) {
  size_t count = hi - lo;
  if (count == 0) return {};
  // Starts as an error so that the Result can be assigned inside the scoped block below.
  Result<std::string> gz = Error("unset");
  {
    // The block ends the CpuSlot's lifetime after encoding and compression, so the slot is
    // released before the network send.
    CpuSlot slot;
    std::string body = cloud::encodeBatchBody(
        target, std::string("[").append(batch.slice(lo, hi)).append("]"), count,
        duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
    gz = gz::compress(body);
  }
  // A gzip failure is turned into a send error carrying sendErr{false}, and isSplittable then
  // judges it like any other send error.
  Result<cloud::batchResult> res = gz ? cloud::sendBatchBody(client, batchURL, apiKey, *gz)
                                      : Result<cloud::batchResult>(Error::wrap("gzip", gz.error())
                                                                        .withDetail(cloud::sendErr{false}));
  auto ids = [&] { return batchIDRange(batch, lo, hi); };
  if (res) {
    if (res->rejected > 0) {
      log.Infof("[{}/{}] batch #{} (split-depth={}, {} records, ids={}): servidor rejeitou {} (ver ingest_rejections)",
                connName, target, batchNo, depth, count, ids(), res->rejected);
      return {static_cast<int64_t>(count), 0, res->rejected};
    }
    if (depth > 0)
      log.Infof("[{}/{}] batch #{} (split-depth={}, {} records, ids={}): OK após split", connName, target, batchNo,
                depth, count, ids());
    return {static_cast<int64_t>(count), 0, 0};
  }
  const Error& err = res.error();
  if (!cloud::isSplittable(err)) {
    log.Infof("[{}/{}] batch #{} ({} records, ids={}) falhou por infra (API fora/sobrecarregada) — NÃO subdividindo, "
              "reenvio no próximo ciclo: {}",
              connName, target, batchNo, count, ids(), err.text());
    return {0, static_cast<int64_t>(count), 0};
  }
  // A single record that still fails is logged with its full payload and counted as one failure.
  if (count == 1) {
    log.Errorf("[{}/{}] batch #{} REGISTRO TÓXICO ISOLADO (split-depth={}, id={}): {} — payload completo: {}", connName,
               target, batchNo, depth, idOf(batch.record(lo)), err.text(), dumpRecord(batch.record(lo)));
    return {0, 1, 0};
  }
  // Depth caps the recursion. Past the limit, the whole remaining range counts as failed.
  if (depth >= kMaxSplitDepth) {
    log.Errorf("[{}/{}] batch #{} split-depth={} limite ({}) atingido com {} records, ids={} — abortando split: {}",
               connName, target, batchNo, depth, kMaxSplitDepth, count, ids(), err.text());
    return {0, static_cast<int64_t>(count), 0};
  }
  log.Infof("[{}/{}] batch #{} (split-depth={}, {} records, ids={}) falhou: {} — subdividindo", connName, target,
            batchNo, depth, count, ids(), err.text());
  // With 1000 records at depth 0, the halves are [lo, lo+500) and [lo+500, hi). An odd count gives
  // the extra record to the second half.
  size_t mid = lo + count / 2;
  auto a = sendBatchWithSplit(client, batchURL, apiKey, target, connName, batch, lo, mid, log, batchNo, depth + 1);
  auto b = sendBatchWithSplit(client, batchURL, apiKey, target, connName, batch, mid, hi, log, batchNo, depth + 1);
  return {a.sent + b.sent, a.failed + b.failed, a.rejected + b.rejected};
}

TableSyncResult syncOneTable(const TableSyncInput& in) {
  const auto& m = *in.mapping;
  const std::string& name = in.conn->Name;
  const std::string& target = m.Target;
  auto& log = *in.log;
  auto started = steady_clock::now();

  // 1. The pass has its own deadline; cancelling the cycle does not cut it short.
  auto limit = in.timeLimit.count() > 0 ? in.timeLimit : std::chrono::nanoseconds(cloud::TableSyncTimeout());
  // This deadline applies to the clock query and the main SELECT. The uploads do not use it.
  Context ctx = Context::withTimeout(Context::background(), duration_cast<steady_clock::duration>(limit));

  // 2-3. Checkpointing.
  bool envDisabled = cloud::IsCheckpointDisabled();
  bool can = canCheckpoint(m);
  // Checkpointing needs three things: a local store, no override from the environment, and a
  // mapping that canCheckpoint accepts.
  bool checkpoint = in.local && !envDisabled && can;
  // Warns only when an incremental column is declared but checkpointing is refused. The stated
  // reason is guessed from whether the SQL text contains "order by" or " limit ".
  if (in.local && !m.IncrementalColumn.empty() && !envDisabled && !can) {
    std::string lower = toLower(m.SQL);
    const char* reason = (lower.find("order by") != std::string::npos || lower.find(" limit ") != std::string::npos)
                             ? "SQL custom do preset já tem ORDER BY/LIMIT"
                             : "identificador da coluna incremental inválido";
    log.Warnf("[{}/{}] Checkpoint indisponível ({}) — varredura continua tudo-ou-nada: se esta tabela não couber em {}, "
              "ela não converge",
              name, target, reason, durationString(limit));
  }

  // 4. Where the pass starts.
  bool tracked = in.local && !m.IncrementalColumn.empty();
  // A zero start means a full scan.
  SysTime start{};
  bool resuming = false;
  if (tracked) {
    Watermark wm;
    wm.ConnectionID = in.conn->ID;
    wm.Target = target;
    // If the read fails, wm keeps its defaults, so the start point comes from an empty watermark.
    if (auto got = GetWatermark(*in.local, in.conn->ID, target)) {
      wm = *got;
    } else {
      log.Infof("[{}/{}] Falha ao ler watermark: {} — caindo pra full scan", name, target, got.error().text());
    }
    // An empty stored version counts as a match. A different version leaves start at zero, which
    // forces a full re-sync.
    if (!wm.ProfileVersion.empty() && wm.ProfileVersion != in.presetVersion) {
      log.Infof("[{}/{}] Versão do preset mudou ({} → {}) — full re-sync desta tabela", name, target, wm.ProfileVersion,
                in.presetVersion);
    } else if (checkpoint) {
      start = wm.startPoint();
      resuming = wm.ResumeAt != SysTime{};
    } else {
      // Without checkpointing, any saved resume point is ignored, and reading starts from the last
      // complete pass.
      start = wm.LastSyncAt;
    }
  }

  // 5. Source clock, read before the SELECT so rows changed during the pass are read again.
  SysTime dbNow{};
  // If any part of this fails, dbNow stays zero, and that later blocks the watermark from
  // advancing.
  if (tracked) {
    Status clock = Error("no row");
    if (auto rows = in.source->query(ctx, "SELECT CURRENT_TIMESTAMP")) {
      auto next = (*rows)->next();
      if (!next) clock = next.error();
      else if (*next) {
        if (auto v = incrementalValueOf((*rows)->row()[0])) {
          dbNow = *v;
          clock = {};
        } else {
          clock = Error("CURRENT_TIMESTAMP não é uma data");
        }
      }
      (*rows)->close();
    } else {
      clock = rows.error();
    }
    if (!clock)
      log.Infof("[{}/{}] Falha ao capturar CURRENT_TIMESTAMP do DB origem: {} — watermark não será atualizado neste ciclo",
                name, target, clock.error().text());
  }

  // 6-7. Statement.
  // A watermark holds whole seconds of the source clock, and rows written later in that same second
  // carry the same value: they are read again with >= rather than lost with >. Delivery is at least
  // once, so the repeated boundary rows cost only a resend.
  auto q = buildPresetQuery(m, start, checkpoint, resuming || start != SysTime{});
  // Fails before any query runs, so nothing has been sent or counted.
  if (!q) return {0, 0, Error::wrap("buildPresetQuery", q.error())};
  std::string stmt = q->sql;
  if (!in.vars.empty()) stmt = profile::Substitute(stmt, in.vars, in.dialect);
  // A leftover placeholder aborts the table before the SELECT reaches the source.
  if (auto names = profile::FindUnresolvedPlaceholders(stmt); !names.empty())
    return {0, 0,
            Error(fmt::format("SQL de {} tem placeholders não resolvidos: {} — verifique o bloco `vars` do preset",
                              goQuote(target), listText(names)))};

  // 8. What kind of read this is.
  if (resuming)
    log.Infof("[{}/{}] SELECT RETOMANDO varredura interrompida (fonte={}, de={}) — o ciclo anterior não chegou ao fim da "
              "tabela",
              name, target, m.Source, sqlTimeText(start));
  else if (start != SysTime{})
    log.Infof("[{}/{}] SELECT incremental (fonte={}, since={})", name, target, m.Source, sqlTimeText(start));
  else if (!m.IncrementalColumn.empty())
    log.Infof("[{}/{}] SELECT full (fonte={}, primeiro ciclo ou sem watermark)", name, target, m.Source);
  else
    log.Infof("[{}/{}] SELECT full (fonte={}, sem incremental_column declarado)", name, target, m.Source);

  // 9. Run it.
  auto rowsR = in.source->query(ctx, stmt, q->args);
  // The returned counts stay zero, so this failure appears only through the error.
  if (!rowsR) return {0, 0, Error::wrap("query", rowsR.error())};
  auto& rows = *rowsR;
  // A negative incrementalIndex means the incremental column is absent from the result set, and
  // the code below checks for that.
  RecordEncoder enc(rows->columns(), m.Columns, m.IncrementalColumn);

  // 10. Sending thread, two batches of slack.
  BoundedQueue<RecordBatch> queue(2);
  SplitCounts totals;
  int batches = 0;
  // Once false, it stays false. A batch with failures or rejections, or one without an incremental
  // value, stops highest from advancing for the rest of the pass.
  bool stillCheckpointable = checkpoint;
  SysTime highest{};
  // Captures by reference. Only this thread writes totals, batches, stillCheckpointable and
  // highest, and the main thread reads them only after the join below.
  std::thread sender([&] {
    while (auto b = queue.pop()) {
      int no = ++batches;
      auto c = sendBatchWithSplit(*in.client, in.batchURL, in.conn->APIKey, target, name, *b, 0, b->size(), log, no, 0);
      totals.sent += c.sent;
      totals.failed += c.failed;
      totals.rejected += c.rejected;
      if (!stillCheckpointable) continue;
      if (c.failed > 0 || c.rejected > 0) {
        stillCheckpointable = false;
      } else if (!b->lastIncremental) {
        stillCheckpointable = false;
        log.Infof("[{}/{}] Coluna incremental {} ausente no result set — checkpoint desabilitado para este ciclo "
                  "(projete `{}` no SELECT do preset)",
                  name, target, goQuote(enc.incrementalKey()), m.IncrementalColumn);
      } else if (*b->lastIncremental > highest) {
        highest = *b->lastIncremental;
      }
    }
  });

  // 11-12. Stream rows into batches.
  int64_t read = 0, scanFailed = 0, jsonBytes = 0;
  std::optional<Error> streamErr;
  RecordBatch cur;
  // Reserves about 256 bytes per record, so a typical full batch avoids growing the buffer
  // repeatedly.
  cur.buf.reserve(256 * kBatchSize);
  cur.starts.reserve(kBatchSize);
  int incr = enc.incrementalIndex();
  sql::Value lastIncr;  // the incremental value of the newest row; only a batch's last record counts
  for (;;) {
    auto next = rows->next();
    if (!next) {
      streamErr = next.error();
      break;
    }
    if (!*next) break;
    read++;
    const auto& row = rows->row();
    {
      CpuSlot slot;
      // Every record except the first is preceded by a comma, and its start is taken after that
      // comma, which matches the end arithmetic in record().
      if (!cur.starts.empty()) cur.buf += ',';
      cur.starts.push_back(static_cast<uint32_t>(cur.buf.size()));
      enc.encode(row, cur.buf);
    }
    // Logs progress every 10,000 rows; the rate is the rows read divided by the seconds elapsed
    // since the table began.
    if (read % 10000 == 0) {
      double secs = duration<double>(steady_clock::now() - started).count();
      log.Infof("[{}/{}] Progresso: {} registros lidos ({:.0f} reg/s, último id={}, elapsed={})", name, target, read,
                secs > 0 ? read / secs : 0.0, idOf(cur.record(cur.size() - 1)),
                elapsedText(steady_clock::now() - started, false));
    }
    // Only the raw value is kept per row. It is converted once, when the batch closes, so
    // lastIncremental is the value of the batch's final row.
    if (incr >= 0) lastIncr = row[static_cast<size_t>(incr)];
    if (cur.size() >= kBatchSize) {
      cur.lastIncremental = incr >= 0 ? incrementalValueOf(lastIncr) : std::nullopt;
      jsonBytes += static_cast<int64_t>(cur.buf.size());
      queue.push(std::move(cur));
      cur = RecordBatch();
      cur.buf.reserve(256 * kBatchSize);
      cur.starts.reserve(kBatchSize);
    }
  }
  // The final partial batch gets the same treatment. An empty one is not queued, and it adds 0
  // bytes.
  if (cur.size() > 0) cur.lastIncremental = incr >= 0 ? incrementalValueOf(lastIncr) : std::nullopt;
  jsonBytes += static_cast<int64_t>(cur.buf.size());
  if (cur.size() > 0) queue.push(std::move(cur));
  // Closing the queue lets the sender drain what remains and stop. The join must come before the
  // totals are read.
  queue.close();
  sender.join();
  rows->close();

  // 13-14. Watermark decision.
  int64_t failedTotal = totals.failed + scanFailed;
  if (tracked) {
    std::string startText = start == SysTime{} ? "" : timeText(start);
    // The watermark advances only when the clock was captured, nothing failed or was rejected, and
    // the stream ended cleanly. Because dbNow was read before the SELECT, rows changed during the
    // pass fall after it.
    if (dbNow != SysTime{} && failedTotal == 0 && totals.rejected == 0 && !streamErr) {
      if (auto st = SaveWatermark(*in.local, in.conn->ID, target, dbNow, in.presetVersion, in.purgeEpoch))
        log.Infof("[{}/{}] Watermark avançado: {} → {} (profile={})", name, target,
                  startText.empty() ? "(primeiro ciclo)" : startText, timeText(dbNow), in.presetVersion);
      else
        log.Infof("[{}/{}] Falha ao salvar watermark: {} — próximo ciclo pode reenviar dados já ingeridos", name, target,
                  st.error().text());
    } else {
      std::string reason;
      if (dbNow == SysTime{}) reason = "sem dbNow (CURRENT_TIMESTAMP do MySQL não capturado)";
      else if (failedTotal > 0) reason = fmt::format("failed={} (rede/HTTP esgotaram retry; ver logs de batch acima)", failedTotal);
      else if (totals.rejected > 0) reason = fmt::format("rejected={} (servidor rejeitou; ver tabela ingest_rejections)", totals.rejected);
      else reason = fmt::format("stream err: {} (timeout MySQL ou conexão caiu durante leitura)", streamErr->text());
      std::string shownStart = startText.empty() ? "(nunca)" : startText;
      bool saved = false;
      // A resume point is saved only when every batch so far was fully delivered and the highest
      // value moved past start. For example, with start at 10:00:00 and highest at 10:05:00, the
      // next pass resumes from 10:05:00.
      if (checkpoint && stillCheckpointable && highest != SysTime{} && highest > start) {
        if (auto st = SaveResumePoint(*in.local, in.conn->ID, target, highest, in.presetVersion)) {
          saved = true;
          log.Infof("[{}/{}] Watermark NÃO atualizado (motivo: {}) — mas o progresso foi salvo: próximo ciclo RETOMA de {} "
                    "(lidos {} nesta passagem)",
                    name, target, reason, timeText(highest), read);
        } else {
          log.Infof("[{}/{}] Falha ao salvar ponto de retomada: {} — próximo ciclo refará a leitura desde {}", name, target,
                    st.error().text(), shownStart);
        }
      }
      if (!saved)
        log.Infof("[{}/{}] Watermark NÃO atualizado (motivo: {}; permanece em {}) — próximo ciclo refará a leitura desde "
                  "esse ponto",
                  name, target, reason, shownStart);
    }
  }

  // 15-17.
  auto elapsed = steady_clock::now() - started;
  // A stream error adds one to the failure count, so the pass reports as failed even when every
  // batch was delivered.
  if (streamErr)
    return {totals.sent, failedTotal + 1,
            Error::wrapText(fmt::format("rows.Err após {} registros lidos em {}: {}", read, elapsedText(elapsed, false),
                                        streamErr->text()),
                            *streamErr)};
  if (read > 0 || failedTotal > 0)
    log.Infof("[{}/{}] {} batches | lidos={}, sent={}, rejected={}, failed={}, scan_failed={} (em {})", name, target,
              batches, read, totals.sent, totals.rejected, failedTotal, scanFailed, elapsedText(elapsed, true));
  else
    log.Infof("[{}/{}] Nenhum registro novo (em {})", name, target, elapsedText(elapsed, true));
  // The second field adds rejected and failed records together, and the byte count is returned
  // only on this path.
  return {totals.sent, totals.rejected + failedTotal, std::nullopt, jsonBytes};
}

}  // namespace zs::connection
