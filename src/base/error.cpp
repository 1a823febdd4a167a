/*
 * Builds errors as nodes that are filled once and then shared as const. wrap and withText put a
 * new node with its own text over a cause, and join sets several nodes side by side under one
 * text. text() reads the top node alone, while kind() and sysErrno() go down through causes and
 * the first joined error. is() searches everything below and compares node addresses, so equal
 * texts do not make equal errors.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace molvex {

struct Error::Node {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
  // 0 means no system error; sysErrno() then looks further down.
  int sysErrno = 0;
  std::shared_ptr<const Node> cause;                // wrap / withText
  std::vector<std::shared_ptr<const Node>> joined;  // join
};

namespace {

// Russian descriptions of the system errors users meet; the rest fall back
// to the C library's text with the number, which is still informative.
std::string errnoText(int err) {
  switch (err) {
    case ENOENT:
      return "нет такого файла или папки";
    case EEXIST:
      return "файл уже существует";
    case EACCES:
      return "доступ запрещён";
    case EPERM:
      return "операция не разрешена";
    case ENOTDIR:
      return "не является папкой";
    case EISDIR:
      return "является папкой";
    case ENOSPC:
      return "на диске нет свободного места";
    case EDQUOT:
      return "превышена дисковая квота";
    case EROFS:
      return "файловая система доступна только для чтения";
    case ENOTEMPTY:
      return "папка не пуста";
    case EBUSY:
      return "ресурс занят";
    case EIO:
      return "ошибка ввода-вывода";
    case ELOOP:
      return "слишком много символических ссылок";
    case ENAMETOOLONG:
      return "слишком длинное имя файла";
    case EMFILE:
    case ENFILE:
      return "открыто слишком много файлов";
    case EXDEV:
      return "перемещение между разными дисками невозможно";
    case EINVAL:
      return "недопустимый аргумент";
    case ENOMEM:
      return "недостаточно памяти";
    case EFBIG:
      return "файл слишком велик";
    case ETXTBSY:
      return "файл занят";
    // On Linux EAGAIN has the same number, so this case covers both; a separate label for it would
    // not compile.
    case EWOULDBLOCK:
      return "ресурс временно недоступен";
    case ECONNREFUSED:
      return "в соединении отказано";
    case ETIMEDOUT:
      return "превышено время ожидания соединения";
    case EPIPE:
      return "канал закрыт";
    case EADDRINUSE:
      return "адрес уже используется";
    case EADDRNOTAVAIL:
      return "адрес недоступен на этом компьютере";
    case ENOLCK:
      return "файловая система не поддерживает блокировки файлов";
    default: {
      char buf[128];
      // The GNU form of strerror_r returns the text, which need not be in buf, so s is what gets
      // used.
      const char* s = strerror_r(err, buf, sizeof buf);
      return "системная ошибка " + std::to_string(err) + " (" + s + ")";
    }
  }
}

ErrorKind errnoKind(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::NotFound;
    case EEXIST:
      return ErrorKind::Exists;
    case EACCES:
    case EPERM:
      return ErrorKind::Permission;
    case EWOULDBLOCK:
      return ErrorKind::Busy;
    case EINVAL:
      return ErrorKind::Invalid;
    case ETIMEDOUT:
      return ErrorKind::Timeout;
    case ENOLCK:  // a file system without locks
      return ErrorKind::Unsupported;
    // Kinds are coarser than texts: a full disk (ENOSPC) and a busy resource (EBUSY) have
    // sentences of their own, but both are IO.
    default:
      return ErrorKind::IO;
  }
}

}  // namespace

Error::Error(std::string text, ErrorKind kind) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->kind = kind;
  node_ = std::move(n);
}

Error Error::fromErrno(std::string_view context, int err) { return fromErrno(context, err, errnoKind(err)); }

// Takes the kind from the caller where the one derived from err does not suit; the text and the
// number still come from err.
Error Error::fromErrno(std::string_view context, int err, ErrorKind kind) {
  auto n = std::make_shared<Node>();
  // Context "a" with ENOENT reads "a: нет такого файла или папки"; an empty context leaves the
  // description without a colon.
  n->text = context.empty() ? errnoText(err) : std::string(context) + ": " + errnoText(err);
  n->kind = kind;
  n->sysErrno = err;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::join(std::vector<Error> errors) {
  // A lone error is returned as it is, with no extra node around it. An empty list goes on and
  // gives an empty text of kind Other.
  if (errors.size() == 1) return errors.front();
  auto n = std::make_shared<Node>();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) n->text += '\n';
    n->text += errors[i].text();
    n->joined.push_back(errors[i].node_);
  }
  if (!errors.empty()) n->kind = errors.front().kind();
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::wrap(std::string_view prefix) const {
  auto n = std::make_shared<Node>();
  // The full text is composed here, so text() never has to walk the causes: "b" wrapped with "a"
  // reads "a: b".
  n->text = std::string(prefix) + ": " + node_->text;
  n->kind = kind();
  n->cause = node_;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::withText(std::string text) const {
  auto n = std::make_shared<Node>();
  // The old text is no longer shown, but the cause below keeps the kind, the errno and the match
  // in is().
  n->text = std::move(text);
  n->kind = kind();
  n->cause = node_;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

const std::string& Error::text() const { return node_->text; }

ErrorKind Error::kind() const {
  const Node* n = node_.get();
  while (n->cause) n = n->cause.get();
  // A join answers with the kind of its first error. Going through kind() again matters because
  // that error may itself be a wrap or a join.
  if (!n->joined.empty()) return Error(n->joined.front()).kind();
  return n->kind;
}

int Error::sysErrno() const {
  const Node* n = node_.get();
  while (n) {
    if (n->sysErrno) return n->sysErrno;
    // Only the first joined error is followed: a plain error joined before an ENOENT one gives 0.
    if (!n->joined.empty()) return Error(n->joined.front()).sysErrno();
    n = n->cause.get();
  }
  return 0;
}

bool Error::is(const Error& target) const {
  // An explicit stack is needed because a node can branch into several joined errors. The search
  // ends because nodes refer only to nodes made before them.
  std::vector<const Node*> stack{node_.get()};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    // A separately built error with the same text and kind does not match; the target must be the
    // very node, as with ErrCanceled.
    if (n == target.node_.get()) return true;
    if (n->cause) stack.push_back(n->cause.get());
    for (const auto& j : n->joined) stack.push_back(j.get());
  }
  return false;
}

Result<void> joinResults(std::initializer_list<Result<void>> results) {
  std::vector<Error> errs;
  for (const auto& r : results)
    if (!r) errs.push_back(r.error());
  if (errs.empty()) return {};
  // Failures keep the order of results, so the first one sets the kind; a single failure passes
  // through join unchanged.
  return fail(Error::join(std::move(errs)));
}

}  // namespace molvex
