/*
 * Turns a PyTorch ZIP checkpoint into tensor views looked up by name. parse() finds the one
 * data.pkl and runs it on a small stack machine that calls no Python: globals, persistent ids and
 * rebuild calls only become records describing storages and tensors. Once the pickle has ended,
 * parse() matches each recorded storage with its ZIP entry, checks sizes, and takes the bytes in
 * place or inflates them into inflated_. The views point into those bytes, so they depend on the
 * mapping or the caller's buffer, and on inflated_. Input that breaks a rule ends in an exception,
 * mostly through fail().
 */
#include "ner/checkpoint/pytorch_checkpoint.h"

#include "ner/checkpoint/zip_archive.h"

#include <bit>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>

namespace orv::ner {
namespace {

// Tensor bytes are handed out as they lie in the file, with no swapping, so the host must use the
// same byte order.
static_assert(std::endian::native == std::endian::little, "checkpoint data is little-endian");

// Being noreturn, it can end a function that returns a value, and the code after a check may rely
// on the check having held.
[[noreturn]] void fail(const std::string& what) { throw ModelFormatError("pytorch checkpoint: " + what); }

// A state dictionary's pickle takes some 110 to 150 bytes per tensor: room for more
// tensors than kMaxValues allows, and all the pickle a hostile file can make the machine
// inflate.
constexpr std::uint64_t kMaxPickleBytes = 8ull << 20;
// The highest rank rebuild_tensor() accepts; a tensor of exactly 8 dimensions still passes.
constexpr std::size_t kMaxDims = 8;
// A state dictionary takes about fifteen values per tensor; this allows some 17000
// tensors and bounds the memory a hostile pickle can make the machine spend.
constexpr std::size_t kMaxValues = std::size_t{1} << 18;
// Every reference the machine keeps (on the stack, in a container, in the memo) was
// pushed once or memoized once: counting those bounds them all, whichever opcodes a
// pickle repeats. A state dictionary pushes some 25 values per tensor.
constexpr std::size_t kMaxPushes = 4 * kMaxValues;
// The arena limit does not bound the stack by itself, since memo reads can push one value many
// times.
constexpr std::size_t kMaxStack = kMaxValues;
// The pickle chooses the memo keys, and many keys may name one value, so the memo needs its own
// limit.
constexpr std::size_t kMaxMemo = kMaxValues;

// The globals a state dictionary names; everything else is refused by name.
enum class Global {
  // Called with no arguments, it gives the same empty kDict as the '}' opcode.
  kOrderedDict,
  kRebuildTensorV2,
  kRebuildTensor,
  // Passes its first argument, a finished tensor, through; the remaining arguments are not looked
  // at.
  kRebuildParameter,
  // Valid only inside a persistent id, where it supplies the element type; reduce() refuses to
  // call it.
  kStorage,
};

struct GlobalName {
  std::string_view module, name;
  Global kind;
  // Read only for kStorage rows, by persistent_load(); in the other rows the value has no effect.
  Dtype dtype;
};

// Module and name must both match a row exactly. Values keep pointers to these rows, which is
// sound because the table has static lifetime.
constexpr GlobalName kGlobals[] = {
    {"collections", "OrderedDict", Global::kOrderedDict, Dtype::kF32},
    {"torch._utils", "_rebuild_tensor_v2", Global::kRebuildTensorV2, Dtype::kF32},
    {"torch._utils", "_rebuild_tensor", Global::kRebuildTensor, Dtype::kF32},
    {"torch._utils", "_rebuild_parameter", Global::kRebuildParameter, Dtype::kF32},
    {"torch", "FloatStorage", Global::kStorage, Dtype::kF32},
    {"torch", "HalfStorage", Global::kStorage, Dtype::kF16},
    {"torch", "BFloat16Storage", Global::kStorage, Dtype::kBF16},
    {"torch", "LongStorage", Global::kStorage, Dtype::kI64},
    {"torch", "IntStorage", Global::kStorage, Dtype::kI32},
    {"torch", "ShortStorage", Global::kStorage, Dtype::kI16},
    {"torch", "CharStorage", Global::kStorage, Dtype::kI8},
    {"torch", "ByteStorage", Global::kStorage, Dtype::kU8},
    {"torch", "BoolStorage", Global::kStorage, Dtype::kBool},
};

struct Storage {
  Dtype dtype;
  std::string key;
  // Counted in elements, not bytes: parse() multiplies by the element size before comparing with
  // the ZIP entry.
  std::uint64_t numel;
};

// Strides are not kept, because rebuild_tensor() lets only row-major tensors through and the shape
// then says it all.
struct Tensor {
  const Storage* storage;
  // In elements from the start of the storage; 0 for a tensor without elements.
  std::uint64_t offset;
  std::vector<std::uint64_t> shape;
};

// One value of the pickle machine. Values live in an arena owned by the unpickler and
// refer to each other by pointer, so cycles made through the memo cost nothing.
struct Value {
  // kMark lives only on the stack: pop() and top() refuse it and pop_to_mark() drops it, so no
  // container, memo entry or result can hold one.
  enum class Kind { kNone, kBool, kInt, kFloat, kText, kTuple, kList, kDict, kGlobal, kStorage, kTensor, kMark };
  Kind kind = Kind::kNone;
  // Also holds a kBool as 0 or 1; as_int() still refuses a kBool, since it checks the kind.
  std::int64_t integer = 0;
  double real = 0;
  std::string text;
  std::vector<Value*> items;                    // tuple, list
  std::vector<std::pair<Value*, Value*>> dict;  // in insertion order
  const GlobalName* global = nullptr;
  const Storage* storage = nullptr;
  std::optional<Tensor> tensor;
};

// Runs one pickle once. The input bytes must outlive it, and the value run() returns, with
// everything reachable from it, belongs to the arena and dies with this object.
class Unpickler {
 public:
  Unpickler(const std::byte* data, std::size_t size) : p_(data), end_(data + size) {}

  Value* run();
  const std::deque<Storage>& storages() const { return storages_; }

 private:
  bool push_literal(std::uint8_t op);
  bool build_container(std::uint8_t op);
  bool call_or_memo(std::uint8_t op);

  std::uint8_t byte() {
    if (p_ == end_) fail("pickle ends early");
    return static_cast<std::uint8_t>(*p_++);
  }
  // Little-endian, for n from 1 to 8. The bytes 01 02 with n = 2 give 0x0201 = 513, because the
  // loop starts at the last, most significant byte.
  std::uint64_t uint(int n) {
    if (end_ - p_ < n) fail("pickle ends early");
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p_[i]);
    p_ += n;
    return v;
  }
  // The length comes from the pickle, so it is compared with what is left before the string is
  // allocated; a huge claimed length costs nothing.
  std::string bytes(std::uint64_t n) {
    if (static_cast<std::uint64_t>(end_ - p_) < n) fail("pickle ends early");
    std::string s(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
    p_ += n;
    return s;
  }
  // Reads up to the next newline, which is consumed but not returned. The text arguments of GLOBAL
  // end this way.
  std::string line() {
    const std::byte* nl = p_;
    while (nl != end_ && *nl != std::byte{'\n'}) ++nl;
    if (nl == end_) fail("pickle ends early");
    std::string s(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(nl - p_));
    p_ = nl + 1;
    return s;
  }

  // The only place that adds to the arena, so the limit here bounds all values. The caller still
  // has to push the result.
  Value* make(Value::Kind kind) {
    if (arena_.size() >= kMaxValues) fail("pickle too large");
    arena_.emplace_back();
    arena_.back().kind = kind;
    return &arena_.back();
  }
  // A mark counts as the bottom of the stack, so an opcode cannot take operands from before a
  // group that is still open.
  Value* pop() {
    if (stack_.empty() || stack_.back()->kind == Value::Kind::kMark) fail("stack underflow");
    Value* v = stack_.back();
    stack_.pop_back();
    return v;
  }
  Value* top() {
    if (stack_.empty() || stack_.back()->kind == Value::Kind::kMark) fail("stack underflow");
    return stack_.back();
  }
  // The values above the topmost mark, which is removed.
  std::vector<Value*> pop_to_mark() {
    // For the stack [dict, mark, k, v], i falls from 4 to 2, just above the mark. The items are k
    // and v, and resizing to 1 removes the mark with them and leaves the dict.
    std::size_t i = stack_.size();
    while (i > 0 && stack_[i - 1]->kind != Value::Kind::kMark) --i;
    if (i == 0) fail("no mark");
    std::vector<Value*> items(stack_.begin() + static_cast<std::ptrdiff_t>(i), stack_.end());
    stack_.resize(i - 1);
    return items;
  }
  // pushes_ never goes down, so repeatedly pushing a value and appending it to a container reaches
  // the limit even while the stack stays short.
  void push(Value* v) {
    if (++pushes_ > kMaxPushes) fail("pickle too large");
    if (stack_.size() >= kMaxStack) fail("stack too deep");
    stack_.push_back(v);
  }
  // The value stays on the stack. Giving a known key a new value does not grow the memo, so the
  // size limit is tested only for new keys.
  void memoize(std::uint64_t key) {
    Value* v = top();
    const auto it = memo_.find(key);
    if (it != memo_.end()) {
      it->second = v;
      return;
    }
    if (memo_.size() >= kMaxMemo) fail("memo too large");
    memo_.emplace(key, v);
  }
  Value* integer(std::int64_t v) {
    Value* x = make(Value::Kind::kInt);
    x->integer = v;
    return x;
  }

  void set_global(const std::string& module, const std::string& name);
  void reduce();
  void persistent_load();
  Value* rebuild_tensor(const std::vector<Value*>& args, std::size_t needed);

  // p_ never passes end_: each reader checks what is left before it advances.
  const std::byte* p_;
  const std::byte* end_;
  // A deque, because values point to each other and growing at the end must not move them.
  std::deque<Value> arena_;
  std::vector<Value*> stack_;
  std::size_t pushes_ = 0;
  std::unordered_map<std::uint64_t, Value*> memo_;
  // In order of first mention, and at stable addresses, since values and storage_by_key_ point
  // into it. parse() walks it twice and relies on the same order both times.
  std::deque<Storage> storages_;
  std::unordered_map<std::string, const Storage*> storage_by_key_;
};

void Unpickler::set_global(const std::string& module, const std::string& name) {
  for (const GlobalName& g : kGlobals) {
    if (g.module == module && g.name == name) {
      Value* v = make(Value::Kind::kGlobal);
      v->global = &g;
      push(v);
      return;
    }
  }
  // Never resolved, never named back in full: the name may be anything.
  fail("refuses a global it does not know");
}

std::int64_t as_int(const Value* v, const char* what) {
  if (v->kind != Value::Kind::kInt) fail(std::string("expected an integer for ") + what);
  return v->integer;
}

// For sizes and offsets; the result is at most 2^63 - 1.
std::uint64_t as_count(const Value* v, const char* what) {
  const std::int64_t i = as_int(v, what);
  if (i < 0) fail(std::string("negative ") + what);
  return static_cast<std::uint64_t>(i);
}

void Unpickler::persistent_load() {
  const Value* pid = pop();
  // ("storage", <storage class>, key, location, element count)
  if (pid->kind != Value::Kind::kTuple || pid->items.size() != 5 || pid->items[0]->kind != Value::Kind::kText ||
      pid->items[0]->text != "storage" || pid->items[1]->kind != Value::Kind::kGlobal ||
      pid->items[1]->global->kind != Global::kStorage || pid->items[2]->kind != Value::Kind::kText ||
      pid->items[3]->kind != Value::Kind::kText) {
    fail("unknown persistent id");
  }
  const Dtype dtype = pid->items[1]->global->dtype;
  const std::string& key = pid->items[2]->text;
  // The key becomes part of a ZIP entry name. Allowing only letters, digits and underscores keeps
  // slashes and dots out, so it names one entry directly under "data/".
  if (key.empty() || key.size() > 32) fail("bad storage key");
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) {
      fail("bad storage key");
    }
  }
  const std::uint64_t numel = as_count(pid->items[4], "storage size");
  const Storage* s;
  // Tensors that share memory name the same key, so a repeat must describe the same storage and
  // gets the same record. Its bytes are then counted and inflated once.
  if (const auto it = storage_by_key_.find(key); it != storage_by_key_.end()) {
    s = it->second;
    if (s->dtype != dtype || s->numel != numel) fail("one storage named with two types or sizes");
  } else {
    storages_.push_back(Storage{dtype, key, numel});
    s = &storages_.back();
    storage_by_key_.emplace(key, s);
  }
  Value* v = make(Value::Kind::kStorage);
  v->storage = s;
  push(v);
}

// The first four arguments are storage, offset, shape and strides; `needed` must be at least 4 for
// the indexing below. Further arguments are required by count, but their contents are ignored.
Value* Unpickler::rebuild_tensor(const std::vector<Value*>& args, std::size_t needed) {
  if (args.size() < needed) fail("rebuild with too few arguments");
  if (args[0]->kind != Value::Kind::kStorage) fail("tensor without storage");
  const Storage* storage = args[0]->storage;
  const std::uint64_t offset = as_count(args[1], "storage offset");
  if (args[2]->kind != Value::Kind::kTuple || args[3]->kind != Value::Kind::kTuple ||
      args[2]->items.size() != args[3]->items.size() || args[2]->items.size() > kMaxDims) {
    fail("bad tensor shape");
  }
  const std::size_t dims = args[2]->items.size();
  std::vector<std::uint64_t> shape(dims);
  std::uint64_t numel = 1;
  for (std::size_t i = 0; i < dims; ++i) {
    shape[i] = as_count(args[2]->items[i], "size");
    // Tested before multiplying, so that a wrapped product cannot pass as a small tensor in the
    // bounds check below.
    if (shape[i] != 0 && numel > std::numeric_limits<std::uint64_t>::max() / shape[i]) fail("tensor size overflows");
    numel *= shape[i];
  }
  // Row-major strides; a dimension of one element may carry any stride.
  std::uint64_t expected = 1;
  // Goes from the last dimension to the first: shape [2, 3, 4] needs strides 12, 4, 1, since
  // `expected` runs 1, 4, 12.
  for (std::size_t i = dims; i-- > 0;) {
    const std::int64_t stride = as_int(args[3]->items[i], "stride");
    if (shape[i] > 1 && (stride < 0 || static_cast<std::uint64_t>(stride) != expected)) {
      fail("tensor is not contiguous");
    }
    expected *= shape[i] == 0 ? 1 : shape[i];
  }
  // Subtracting instead of adding avoids overflow. With 10 elements in the storage and offset 4, a
  // tensor of 6 fits (6 > 6 is false) and one of 7 is refused.
  if (numel != 0 && (offset > storage->numel || numel > storage->numel - offset)) {
    fail("tensor reaches past its storage");
  }
  Value* v = make(Value::Kind::kTensor);
  // The bounds check skips empty tensors, so their offset is unchecked and is replaced by 0.
  v->tensor = Tensor{storage, numel == 0 ? 0 : offset, std::move(shape)};
  return v;
}

// The argument tuple lies on top of the callable, so it is popped first. Each accepted call pushes
// exactly one result.
void Unpickler::reduce() {
  Value* args = pop();
  const Value* callable = pop();
  if (callable->kind != Value::Kind::kGlobal || args->kind != Value::Kind::kTuple) fail("bad reduce");
  switch (callable->global->kind) {
    case Global::kOrderedDict:
      if (!args->items.empty()) fail("OrderedDict with arguments");
      push(make(Value::Kind::kDict));
      return;
    case Global::kRebuildTensorV2:
      push(rebuild_tensor(args->items, 6));
      return;
    case Global::kRebuildTensor:
      push(rebuild_tensor(args->items, 4));
      return;
    case Global::kRebuildParameter:
      if (args->items.empty() || args->items[0]->kind != Value::Kind::kTensor) fail("parameter without tensor");
      // Pushes the same value again, not a copy, so parameter and tensor are one object in the
      // arena.
      push(args->items[0]);
      return;
    case Global::kStorage:
      break;
  }
  fail("a storage class is not callable");
}

// Each opcode group runs `op` when it is one of its own; false leaves it to the next.
bool Unpickler::push_literal(std::uint8_t op) {
  switch (op) {
    case 0x80:  // PROTO
      if (byte() > 5) fail("unknown protocol");
      return true;
    // The frame length is read past and not used; the opcodes inside the frame follow in the same
    // stream.
    case 0x95:  // FRAME
      uint(8);
      return true;
    case '(':  // MARK
      push(make(Value::Kind::kMark));
      return true;
    case 'N':
      push(make(Value::Kind::kNone));
      return true;
    case 0x88:
    case 0x89: {  // NEWTRUE, NEWFALSE
      Value* v = make(Value::Kind::kBool);
      v->integer = op == 0x88;
      push(v);
      return true;
    }
    case 'J':
      // The cast to 32 bits restores the sign: FF FF FF FF becomes -1. The one-byte and two-byte
      // forms below are unsigned.
      push(integer(static_cast<std::int32_t>(uint(4))));
      return true;
    case 'K':
      push(integer(static_cast<std::int64_t>(uint(1))));
      return true;
    case 'M':
      push(integer(static_cast<std::int64_t>(uint(2))));
      return true;
    case 0x8a: {  // LONG1
      const std::uint8_t n = byte();
      // Eight bytes are all that the signed 64-bit field can hold.
      if (n > 8) fail("integer too large");
      std::uint64_t v = n == 0 ? 0 : uint(n);
      // The length decides where the sign bit is: the single byte FF has bit 7 set and becomes -1,
      // while 80 00 has bit 15 clear and stays 128. Eight bytes are left out because they already
      // fill the word, and shifting by 64 would be undefined.
      if (n > 0 && n < 8 && (v >> (8 * n - 1)) & 1) v |= ~std::uint64_t{0} << (8 * n);  // sign
      push(integer(static_cast<std::int64_t>(v)));
      return true;
    }
    case 'G': {  // BINFLOAT, big-endian
      std::uint64_t bits = 0;
      // Read byte by byte because uint() would assemble the bytes in the opposite order.
      for (int i = 0; i < 8; ++i) bits = (bits << 8) | byte();
      Value* v = make(Value::Kind::kFloat);
      v->real = std::bit_cast<double>(bits);
      push(v);
      return true;
    }
    case 'X':
    case 0x8c:
    case 0x8d: {  // BINUNICODE, SHORT_BINUNICODE, BINUNICODE8
      // The opcodes differ only in the width of the length field: 4, 1 or 8 bytes.
      const std::uint64_t n = uint(op == 'X' ? 4 : op == 0x8c ? 1 : 8);
      Value* v = make(Value::Kind::kText);
      v->text = bytes(n);
      push(v);
      return true;
    }
    default:
      return false;
  }
}

bool Unpickler::build_container(std::uint8_t op) {
  switch (op) {
    case ')':
      push(make(Value::Kind::kTuple));
      return true;
    case ']':
      push(make(Value::Kind::kList));
      return true;
    case '}':
      push(make(Value::Kind::kDict));
      return true;
    case 't': {
      Value* v = make(Value::Kind::kTuple);
      v->items = pop_to_mark();
      push(v);
      return true;
    }
    case 0x85:
    case 0x86:
    case 0x87: {  // TUPLE1..3
      Value* v = make(Value::Kind::kTuple);
      // 0x85, 0x86 and 0x87 give sizes 1, 2 and 3.
      v->items.resize(op - 0x84);
      // Filled from the back, since the last element is on top of the stack.
      for (std::size_t i = v->items.size(); i-- > 0;) v->items[i] = pop();
      push(v);
      return true;
    }
    case 'a': {  // APPEND
      Value* item = pop();
      // The container is only looked at, not popped: it stays on the stack for the next append.
      // The dictionary opcodes do the same.
      Value* list = top();
      if (list->kind != Value::Kind::kList) fail("append to a non-list");
      list->items.push_back(item);
      return true;
    }
    case 'e': {  // APPENDS
      std::vector<Value*> items = pop_to_mark();
      Value* list = top();
      if (list->kind != Value::Kind::kList) fail("append to a non-list");
      list->items.insert(list->items.end(), items.begin(), items.end());
      return true;
    }
    case 's': {  // SETITEM
      Value* value = pop();
      Value* key = pop();
      Value* dict = top();
      if (dict->kind != Value::Kind::kDict) fail("item set on a non-dictionary");
      // A repeated key is kept as a second pair, unlike in Python; parse() refuses duplicates when
      // it builds the tensor map.
      dict->dict.emplace_back(key, value);
      return true;
    }
    case 'u': {  // SETITEMS
      std::vector<Value*> items = pop_to_mark();
      Value* dict = top();
      // Keys and values alternate above the mark, so an odd count means that a value is missing.
      if (dict->kind != Value::Kind::kDict || items.size() % 2 != 0) fail("bad item set");
      for (std::size_t i = 0; i < items.size(); i += 2) dict->dict.emplace_back(items[i], items[i + 1]);
      return true;
    }
    case 'b': {  // BUILD: only the state of an OrderedDict (its _metadata), ignored
      const Value* state = pop();
      const Value* target = top();
      if (target->kind != Value::Kind::kDict ||
          (state->kind != Value::Kind::kDict && state->kind != Value::Kind::kNone &&
           state->kind != Value::Kind::kTuple)) {
        fail("refuses to build this object");
      }
      return true;
    }
    default:
      return false;
  }
}

bool Unpickler::call_or_memo(std::uint8_t op) {
  switch (op) {
    case 'c': {  // GLOBAL
      const std::string module = line();
      const std::string name = line();
      set_global(module, name);
      return true;
    }
    case 0x93: {  // STACK_GLOBAL
      // The name was pushed after the module, so it comes off first.
      const Value* name = pop();
      const Value* module = pop();
      if (name->kind != Value::Kind::kText || module->kind != Value::Kind::kText) fail("bad global");
      set_global(module->text, name->text);
      return true;
    }
    case 'q':
      memoize(uint(1));
      return true;
    case 'r':
      memoize(uint(4));
      return true;
    case 0x94:  // MEMOIZE
      // The key is the number of entries so far: the first value gets 0, the next 1.
      memoize(memo_.size());
      return true;
    case 'h':
    case 'j': {  // BINGET, LONG_BINGET
      const auto it = memo_.find(uint(op == 'h' ? 1 : 4));
      if (it == memo_.end()) fail("unknown memo entry");
      // Pushes the shared value itself, so a later append or item set through it is seen wherever
      // else it is referenced.
      push(it->second);
      return true;
    }
    case 'R':
      reduce();
      return true;
    case 'Q':  // BINPERSID
      persistent_load();
      return true;
    default:
      return false;
  }
}

Value* Unpickler::run() {
  while (true) {
    const std::uint8_t op = byte();
    // The result must be the only thing left; an open mark also counts as a leftover and fails.
    if (op == '.') {  // STOP
      Value* result = pop();
      if (!stack_.empty()) fail("values left on the stack");
      return result;
    }
    // The groups are tried in turn and stop at the first that handles `op`. An opcode that none of
    // them knows ends the load, because the length of its arguments is unknown too.
    if (!push_literal(op) && !build_container(op) && !call_or_memo(op)) fail("refuses opcode " + std::to_string(op));
  }
}

}  // namespace

// The mapping is a member, set up before parse() runs, because views of stored entries point
// straight into it.
PytorchCheckpoint::PytorchCheckpoint(const std::filesystem::path& path, const LoadLimits& limits) : file_(path) {
  parse(file_.data(), file_.size(), limits);
}

// Does not copy `bytes`: views of stored entries point into the buffer, so it must outlive the
// checkpoint.
std::unique_ptr<PytorchCheckpoint> PytorchCheckpoint::from_bytes(const std::byte* bytes, std::size_t size,
                                                                 const LoadLimits& limits) {
  std::unique_ptr<PytorchCheckpoint> c(new PytorchCheckpoint());
  c->parse(bytes, size, limits);
  return c;
}

// Null when there is no such tensor. The view belongs to the checkpoint and must not be used after
// it is gone.
const TensorView* PytorchCheckpoint::find(std::string_view name) const {
  const auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

void PytorchCheckpoint::parse(const std::byte* bytes, std::size_t size, const LoadLimits& limits) {
  if (size < 4 || std::memcmp(bytes, "PK\x03\x04", 4) != 0) {
    // The format before PyTorch 1.6 starts with a pickled magic number.
    if (size >= 2 && static_cast<std::uint8_t>(bytes[0]) == 0x80 && static_cast<std::uint8_t>(bytes[1]) <= 5) {
      // 0x80 is the pickle's PROTO opcode and the next byte its version. A separate exception type
      // lets a caller tell an old format from a damaged file.
      throw LegacyCheckpointError("pytorch checkpoint: legacy (pre-ZIP) format");
    }
    fail("not a ZIP archive");
  }
  const ZipArchive zip(bytes, size);

  // Exactly one "<name>/data.pkl" at the top; everything else sits beside it.
  std::string prefix;
  for (const auto& [name, entry] : zip.entries()) {
    const std::size_t slash = name.find('/');
    // Only the first slash is considered, so "model/data.pkl" matches with prefix "model/", but
    // "a/b/data.pkl" does not.
    if (slash != std::string::npos && name.compare(slash, std::string::npos, "/data.pkl") == 0) {
      if (!prefix.empty()) fail("two pickles");
      prefix = name.substr(0, slash + 1);
    }
  }
  if (prefix.empty()) fail("no data.pkl");
  // The entry is optional; without it the data is taken as little-endian.
  if (const ZipArchive::Entry* order = zip.find(prefix + "byteorder")) {
    if (zip.read(*order, 16).text() != "little") {
      fail("big-endian data");
    }
  }

  // The lookup cannot come back null: the loop above took the prefix from this very entry.
  const ZipArchive::Bytes pickle = zip.read(*zip.find(prefix + "data.pkl"), kMaxPickleBytes);
  // Must live until the end of parse(), because `root` and the keys of `data` below point into it.
  Unpickler unpickler(pickle.data(), pickle.size);
  const Value* root = unpickler.run();
  if (root->kind != Value::Kind::kDict) fail("not a dictionary of tensors");

  // Storages: an entry of exactly the size the pickle gives, all of them together no
  // larger than the caller allows, checked before any is inflated.
  std::vector<const ZipArchive::Entry*> entries;
  std::uint64_t total = 0;
  for (const Storage& s : unpickler.storages()) {
    const ZipArchive::Entry* e = zip.find(prefix + "data/" + s.key);
    if (e == nullptr) fail("storage without data");
    const std::uint64_t elem = dtype_size(s.dtype);
    // The division guards the multiplication beside it, so a wrapped byte count cannot happen to
    // equal the entry's size.
    if (s.numel > std::numeric_limits<std::uint64_t>::max() / elem || e->size != s.numel * elem) {
      fail("storage size does not match its data");
    }
    // `total` never exceeds the limit, so the subtraction cannot wrap. With a limit of 100 and 60
    // used, an entry of 40 passes and one of 50 is refused.
    if (e->size > limits.max_storage_bytes - total) fail("storages larger than the model needs");
    total += e->size;
    entries.push_back(e);
  }
  // Read in place when stored.
  std::unordered_map<const Storage*, const std::byte*> data;
  std::size_t i = 0;
  for (const Storage& s : unpickler.storages()) {
    const ZipArchive::Entry* e = entries[i++];
    if (e->stored) {
      data.emplace(&s, zip.stored_data(*e));
    } else {
      // Asked only before inflating, the costly step; stored entries need no work here.
      limits.check_stop();
      // Kept in a member because the views outlive this function.
      inflated_.push_back(zip.read(*e, e->size));
      data.emplace(&s, inflated_.back().data());
    }
  }

  for (const auto& [key, value] : root->dict) {
    if (key->kind != Value::Kind::kText) fail("tensor name is not text");
    if (value->kind != Value::Kind::kTensor) fail("entry is not a tensor");
    const Tensor& t = *value->tensor;
    // Cannot overflow: rebuild_tensor() checked the same product in the same order.
    std::uint64_t numel = 1;
    for (const std::uint64_t d : t.shape) numel *= d;
    const std::size_t elem = dtype_size(t.storage->dtype);
    const std::byte* base = data.at(t.storage);
    // The offset counts elements, so it is scaled to bytes: a kF32 tensor of shape [2, 3] at
    // offset 10 starts 40 bytes into its storage and spans 24. Tensors on one storage share its
    // bytes.
    TensorView view{t.storage->dtype, t.shape, numel == 0 ? base : base + t.offset * elem,
                    static_cast<std::size_t>(numel * elem), numel};
    // The map takes the first view of a name, and a second one fails the load instead of being
    // dropped silently.
    if (!tensors_.emplace(key->text, std::move(view)).second) fail("duplicate tensor name");
  }
}

}  // namespace orv::ner
