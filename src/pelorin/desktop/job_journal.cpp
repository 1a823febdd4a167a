/*
 * Turns the course of one job into journal events. The base event, made once from the job's start,
 * is copied for the rows built here, and all rows leave through one function that drops them when
 * the entry keeps no journal. Listed protocol ids wait in a pending set until their first result,
 * and the end of the job writes an uncertain row for those still waiting. Messages to the page
 * also feed a running level, last text and first failure, from which the final row is worded.
 */
#include "pelorin/desktop/job_journal.h"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pelorin/desktop/messages.h"
#include "pelorin/session/messages.h"
#include "pelorin/wire/html_entities.h"

namespace molvex::pelorin {
namespace {

// "proc" of an "editMessage" as a percentage, when it is one.
std::optional<int> percentage(const json::Value* v) {
  const std::string t = sessionText(v);
  // Three characters at most keep n within 999, so it cannot overflow. "045" gives 45, while
  // "101", "-5" and "50%" give nothing.
  if (t.empty() || t.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > 100) return std::nullopt;
  return n;
}

std::string decodedText(const Message& m, std::string_view key) { return decodeHTMLReferences(sessionText(m, key)); }

class Journal final : public JobJournal {
 public:
  Journal(const JobStart& start, std::function<void(const Event&)> record)
      : spec_(start.spec),
        data_(start.data),
        recorder_(start.exchanges),
        record_(std::move(record)),
        ids_(journalProtocolIDs(start.spec, start.data)),
        pending_(ids_.begin(), ids_.end()) {
    base_ = newBridgeEvent(&start.session, start.name);
    base_.Journal = spec_.journal;
  }

  const Event& rowBase() const override { return base_; }

  void notStarted(const Error& err, bool admitted) override {
    if (!admitted) {
      // Refused while the page had a session: rows only for the listed items.
      if (protocolRows()) {
        for (int64_t id : ids_) row(protocolJournalEvent(id, unstartedResult(err), base_, spec_.journal));
      } else if (spec_.unstarted) {
        spec_.unstarted(data_, err, base_, [this](const Event& e) { row(e); });
      }
      return;
    }
    Event copy = base_;
    copy.Level = "danger";
    copy.Text = err.text();
    if (!ids_.empty()) {
      // These rows bypass the pending set, so a later call of finished would write a second row
      // for each id.
      for (int64_t id : ids_) row(protocolJournalEvent(id, unstartedResult(err), copy, spec_.journal));
    } else if (spec_.unstarted) {
      spec_.unstarted(data_, err, copy, [this](const Event& e) { row(e); });
    } else {
      copy.NotStarted = true;
      row(copy);
    }
  }

  void started() override { row(base_); }

  void message(const Message& m) override {
    const std::string cmd = sessionText(m, "cmd");
    if (cmd == "protocolResult") {
      // An unlisted or already answered id is dropped here, before a row is built for it.
      const int64_t id = listedProtocolID(m.find("id"));
      if (pending_.contains(id)) protocolRow(id, protocolJournalEvent(id, m, base_, spec_.journal));
      return;
    }
    if (cmd == "editMessage") {
      const std::string text = decodedText(m, "mess");
      // An empty text keeps the previous one, so a message with only a percentage repeats the last
      // words in its row.
      if (!text.empty()) lastText_ = text;
      const std::string color = sessionText(m, "color");
      // Other colours leave the level alone, so it does not return to success once it has left it.
      if (color == "danger" || color == "warning") level_ = color;
      if (auto p = percentage(m.find("proc"))) {
        Event e = base_;
        e.Progress = *p;
        e.Level = "progress";
        if (!lastText_.empty()) e.Text = lastText_;
        row(e);
      }
    } else if (spec_.rowFailure && firstFailure_.empty()) {
      firstFailure_ = spec_.rowFailure(m);
    }
    const json::Value* ok = m.find("ok");
    // Only a boolean false in "ok" counts as failure; a missing or non-boolean value does not.
    if (cmd == "error" || (ok != nullptr && ok->isBool() && !ok->asBool())) {
      level_ = "warning";
      for (const char* key : {"mess", "title", "message"}) {
        // The earliest failure text is kept, including one rowFailure has just supplied.
        if (!firstFailure_.empty()) break;
        firstFailure_ = decodedText(m, key);
      }
    }
  }

  void protocolResult(int64_t id, const ProtocolResult& result) override {
    protocolRow(id, protocolJournalEvent(id, result, base_, spec_.journal));
  }

  void item(Event e) override {
    importHasResults_ = true;
    withExchanges(std::move(e));
  }

  void event(const Event& e) override {
    if (spec_.imports && (e.EquipmentID != 0 || e.ExternalID != 0)) importHasResults_ = true;
    row(e);
  }

  void finished(const Result<void>& ran, bool stopped) override {
    Event fin = base_;
    // A stop outranks an error in ran, so a stopped job ends as a warning with the stop text.
    if (stopped) {
      fin.Level = "warning";
      fin.Text = msg::kJobStopped;
    } else if (!ran) {
      fin.Level = "danger";
      fin.Text = ran.error().text();
    } else if (level_ == "success") {
      fin.Level = level_;
      fin.Text = lastText_.empty() ? std::string(msg::kJobFinished) : lastText_;
    } else {
      fin.Level = level_;
      fin.Text = !firstFailure_.empty() ? firstFailure_ : lastText_;
      // With rowFailure set, last text "Done" and first failure "Row 3" give "Done. Row 3";
      // without it the text is "Row 3" alone.
      if (spec_.rowFailure && !lastText_.empty() && !firstFailure_.empty() && lastText_ != firstFailure_)
        fin.Text = lastText_ + ". " + firstFailure_;
      if (fin.Text.empty()) fin.Text = msg::kJobUnconfirmed;
    }
    // Walks ids_ and not the set, so the rows follow the job's own order instead of numeric order.
    for (int64_t id : ids_) {
      if (!pending_.contains(id)) continue;
      ProtocolResult r;
      r.text = stopped || !ran ? fin.Text : std::string(msg::kJobNoProtocolResult);
      r.uncertain = true;
      row(protocolJournalEvent(id, r, base_, spec_.journal));
    }
    fin.BatchFinished = !ids_.empty() || importHasResults_;
    // An equipment job without a single result ends as danger even if its messages reported
    // success.
    if (spec_.journal == JournalKind::Equipment && !importHasResults_ && !stopped) fin.Level = "danger";
    withExchanges(std::move(fin));
  }

 private:
  bool protocolRows() const {
    return spec_.journal == JournalKind::Protocols || spec_.journal == JournalKind::FGISProtocols;
  }

  static ProtocolResult unstartedResult(const Error& err) {
    ProtocolResult r;
    r.text = err.text();
    r.notStarted = true;
    return r;
  }

  void row(const Event& e) {
    if (spec_.journal != JournalKind::None && record_) record_(e);
  }

  // A row with the FGIS exchanges captured since the previous one.
  void withExchanges(Event e) {
    // Snapshot, then reset: an exchange goes into one row only, and those left over at the end go
    // with the final row.
    if (recorder_ != nullptr) {
      e.Exchanges = recorder_->snapshot();
      recorder_->reset();
    }
    row(e);
  }

  // A listed id's first result makes its row, whichever way it came.
  void protocolRow(int64_t id, Event e) {
    if (pending_.erase(id) == 0) return;
    // A row that was not started leaves the captured exchanges for the next row that takes them.
    if (e.NotStarted)
      row(e);
    else
      withExchanges(std::move(e));
  }

  // The spec and data are references into the job's start, so what they refer to must outlive the
  // journal.
  const JobSpec& spec_;
  const Message& data_;
  ExchangeRecorder* recorder_;
  std::function<void(const Event&)> record_;
  // Must stay declared before pending_, which is initialised from it.
  const std::vector<int64_t> ids_;
  std::set<int64_t> pending_;
  Event base_;
  std::string level_ = "success", lastText_, firstFailure_;
  bool importHasResults_ = false;
};

}  // namespace

JobJournals jobJournals(std::function<void(const Event&)> record) {
  return [record = std::move(record)](const JobStart& start) -> std::unique_ptr<JobJournal> {
    return std::make_unique<Journal>(start, record);
  };
}

}  // namespace molvex::pelorin
