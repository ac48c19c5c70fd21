// Code generator: statements and control flow.

#include "brannox/frontend/analysis/symbol_table.hpp"
#include "codegen_impl.hpp"

namespace brannox::stc {

namespace fe = brannox::frontend;

namespace {

// Follows nested parentheses down to the expression inside them, so targets such as `(x) := …` or
// `(a)[i] := …` are handled like unwrapped ones; `e` must not be null.
const Expression* strip_parens(const Expression* e) {
    while (const auto* p = e->as<fe::expr::Paren>()) e = p->inner.get();
    return e;
}

}  // namespace

// Lines in the line map: every statement's instructions carry the line it begins on, nested
// statements included, so breakpoints and steps reach the statements inside IF, CASE and loop
// bodies. A compound statement's own instructions carry its header's line (conditions, CASE
// label tests, the FOR set-up, count and jump back, the WHILE jump back) or the line of their
// own part (an ELSIF condition, the UNTIL condition); the jump that ends an IF or CASE branch
// keeps the line of the branch's last statement, so stepping leaves the branch without coming
// back to the header.
void CodeGenerator::Impl::compile_statements(const StatementList& list) {
    for (const Statement& s : list) {
        // Instructions that compile_statement emits for this statement record this line through
        // emit's line_map entry; the statement's KeepLine then restores it after nested bodies
        // change it.
        statement_line = line_of(s.span.start);
        compile_statement(s);
    }
}

namespace {
// Gives back the statement's line when the statement is done, whatever its body set.
struct KeepLine {
    std::uint64_t& line;
    // `saved` is initialised from `line` when the KeepLine is built, which relies on `line` being
    // declared, and so bound, before it.
    const std::uint64_t saved = line;
    ~KeepLine() { line = saved; }
};
}  // namespace

void CodeGenerator::Impl::compile_statement(const Statement& s) {
    // When the unit has reached its instruction bound, the whole statement, including any nested
    // body, emits nothing.
    if (!room_for_code(s.span)) return;
    using namespace fe::stmt;
    // Nested statements set statement_line for themselves. Because each nested KeepLine restores
    // its own statement's line, a jump emitted right after a body carries the line of that body's
    // last statement, and this one puts the header line back when the compound statement ends.
    KeepLine keep{statement_line};
    switch (s.kind()) {
        case fe::StmtKind::Assignment:
            compile_assignment(*s.as<Assignment>());
            return;
        case fe::StmtKind::If:
            compile_if(*s.as<If>());
            return;
        case fe::StmtKind::Case:
            compile_case(*s.as<Case>());
            return;
        case fe::StmtKind::For:
            compile_for(*s.as<For>(), s.span);
            return;
        case fe::StmtKind::While: {
            const auto& w = *s.as<While>();
            // The condition sits at the loop's start, so every iteration re-tests it; this
            // position is both the target of the jump back and the target of CONTINUE.
            std::size_t loop = here();
            compile_expression(w.condition);
            // Left unpatched until the body and the jump back exist, then pointed just past the
            // jump back.
            std::size_t exit = emit(Opcode::JumpIfFalse);
            // The new context collects the EXIT and CONTINUE jumps of this loop's body only; inner
            // loops push and pop their own.
            loop_stack.emplace_back();
            compile_statements(w.body);
            // Moved out before pop_back, which would destroy the recorded jumps.
            LoopContext ctx = std::move(loop_stack.back());
            loop_stack.pop_back();
            // The jump back carries the WHILE header's line, not the line of the body's last
            // statement.
            statement_line = keep.saved;
            std::size_t back = emit(Opcode::Jump);
            patch(back, loop);
            patch(exit, here());
            // EXIT leaves to the first instruction after the jump back, the same place as a false
            // condition.
            for (std::size_t j : ctx.breaks) patch(j, here());
            for (std::size_t j : ctx.continues) patch(j, loop);
            return;
        }
        case fe::StmtKind::Repeat: {
            const auto& r = *s.as<Repeat>();
            std::size_t loop = here();
            loop_stack.emplace_back();
            compile_statements(r.body);
            LoopContext ctx = std::move(loop_stack.back());
            loop_stack.pop_back();
            // CONTINUE targets the UNTIL test, not the body's start, so a CONTINUE still lets the
            // loop end when the condition holds.
            std::size_t cond = here();
            statement_line = line_of(r.condition.span.start);
            compile_expression(r.condition);
            // Loops back while the UNTIL condition is false and falls through once it is true.
            std::size_t back = emit(Opcode::JumpIfFalse);
            patch(back, loop);
            for (std::size_t j : ctx.breaks) patch(j, here());
            for (std::size_t j : ctx.continues) patch(j, cond);
            return;
        }
        case fe::StmtKind::Exit:
            // The jump's target is set only when the innermost loop finishes and patches its
            // breaks; outside any loop nothing is emitted.
            if (!loop_stack.empty()) loop_stack.back().breaks.push_back(emit(Opcode::Jump));
            return;
        case fe::StmtKind::Continue:
            if (!loop_stack.empty()) loop_stack.back().continues.push_back(emit(Opcode::Jump));
            return;
        case fe::StmtKind::Return: {
            const auto& r = *s.as<Return>();
            // A RETURN with a value leaves it on the stack for the Return instruction.
            if (r.value) compile_expression(*r.value);
            emit(Opcode::Return);
            return;
        }
        case fe::StmtKind::Call:
            compile_call(*s.as<Call>(), s.span);
            return;
        // An empty statement emits no instructions.
        case fe::StmtKind::Empty:
            return;
    }
}

CodeGenerator::Impl::StoreTarget CodeGenerator::Impl::store_target(
    std::uint32_t slot, const TypeSpec* type, bool element,
    std::optional<std::uint32_t> field) const {
    // A slot past the known slots has no value, so the target then gets no bit width.
    const PlcValue* value = slot < variable_slots.size() ? &variable_slots[slot].value : nullptr;
    if (element) {
        // For an element store, the first item of the array's value stands for every element; an
        // empty array yields no value and so no width.
        value = value && !value->items().empty() ? &value->items().front() : nullptr;
        // The element type comes from the declared ARRAY type's shape; a non-array or missing type
        // leaves it null.
        auto shape = type ? array_shape(*type) : std::nullopt;
        type = shape ? shape->element : nullptr;
    }
    if (field) {
        // The field's value is used only when the variable holds a STRUCT with at least field+1
        // fields.
        value = value && value->is(ValueKind::Struct) && *field < value->fields().size()
                    ? &value->fields()[*field].value
                    : nullptr;
        type = struct_field_type(type, *field);
    }
    StoreTarget target;
    if (value) {
        const ValueKind k = value->kind();
        // DWORD gives 32, WORD and BYTE give 16, and every other kind, or no value, gives 0. For
        // example, a BYTE target compiles bit-operator literals as 16-bit.
        target.bits = k == ValueKind::Dword                          ? 32
                      : k == ValueKind::Word || k == ValueKind::Byte ? 16
                                                                     : 0;
    }
    if (type) {
        // Only STRING[n] and WSTRING[n] set a length; any other type leaves max_chars empty, so no
        // cut is emitted.
        if (const auto* str = type->as<fe::type_spec::String>()) target.max_chars = str->length;
        if (const auto* str = type->as<fe::type_spec::WString>()) target.max_chars = str->length;
    }
    return target;
}

void CodeGenerator::Impl::compile_stored_value(const Expression& value, const StoreTarget& target) {
    // The width lets integer literals under AND, OR, XOR, NOT, shifts and rotations fit the bit
    // string being stored into.
    compile_expression(value, 0, target.bits);
    if (target.max_chars) {
        // A STRING[n] keeps its first n characters: LEFT cuts at a character boundary.
        emit_with_operand(Opcode::PushDint, static_cast<std::int32_t>(std::min<std::uint32_t>(
                                                *target.max_chars, INT32_MAX)));
        emit_with_operand(Opcode::StrLeft, 2);
    }
}

void CodeGenerator::Impl::compile_assignment(const fe::stmt::Assignment& a) {
    const Expression& target = *strip_parens(&a.target);
    // An indexed target is stored only when its base, after parentheses, is a plain identifier
    // naming a declared variable.
    if (const auto* ix = target.as<fe::expr::Index>()) {
        const auto* base = strip_parens(ix->base.get())->as<fe::expr::Identifier>();
        const auto var = base ? variable_slot(base->name) : std::nullopt;
        if (!var) {
            // Only an element of an array variable can be stored back.
            record_codegen_error(base ? "Unknown variable '" + base->name + "' in assignment"
                                      : std::string("Invalid assignment target"),
                                 target.span);
            return;
        }
        // The whole array is loaded, then its indexes and the new value are pushed;
        // StoreArrayIndex writes the element into that array and StoreVar writes the array back
        // into its slot.
        emit_with_operand(Opcode::LoadVar, static_cast<std::int32_t>(*var));
        // static_array gives the base's folded bounds when known; it may be nullopt, and
        // compile_index_value receives it as is.
        compile_index_value(static_array(*ix->base), ix->indexes, target.span, 0);
        compile_stored_value(
            a.value, store_target(*var, declared_type(*var), true,
                                  std::nullopt));
        emit(Opcode::StoreArrayIndex);
        emit_with_operand(Opcode::StoreVar, static_cast<std::int32_t>(*var));
        return;
    }
    // A member store writes one field of a STRUCT variable through the same load, modify and
    // store-back sequence.
    if (const auto* m = target.as<fe::expr::Member>()) {
        const auto* base = strip_parens(m->base.get())->as<fe::expr::Identifier>();
        if (!base) {
            record_codegen_error("Invalid member access target", target.span);
            return;
        }
        const auto var = variable_slot(base->name);
        if (!var) {
            // Timer, counter and edge instances have no variable slot of their own, so a member of
            // one gets its own message rather than "unknown variable".
            if (timers.count(base->name) || counters.count(base->name) ||
                edge_triggers.count(base->name))
                record_codegen_error(
                    "Cannot assign to output '" + m->member + "' of instance '" + base->name + "'",
                    target.span);
            else
                record_codegen_error("Unknown variable '" + base->name + "' in assignment",
                                     target.span);
            return;
        }
        auto field = find_struct_field(*var, m->member);
        if (!field) {
            record_codegen_error(
                "Unknown field '" + m->member + "' on variable '" + base->name + "'", target.span);
            return;
        }
        // Here the value is computed before the variable is loaded, so the stack holds the value
        // under the STRUCT when StoreStructField takes the field number.
        compile_stored_value(
            a.value,
            store_target(*var, declared_type(*var), false, *field));
        emit_with_operand(Opcode::LoadVar, static_cast<std::int32_t>(*var));
        emit_with_operand(Opcode::StoreStructField, static_cast<std::int32_t>(*field));
        emit_with_operand(Opcode::StoreVar, static_cast<std::int32_t>(*var));
        return;
    }
    if (const auto* d = target.as<fe::expr::DirectAddress>()) {
        // A direct-address store gets no bit width and no string cut, since it has no variable
        // slot to consult.
        compile_expression(a.value);
        emit_with_operand(Opcode::StoreIo, encode_direct_address(d->area, d->size, d->address));
        return;
    }
    if (const auto* id = target.as<fe::expr::Identifier>()) {
        // A plain identifier that names no variable falls through to the error below, as does any
        // other kind of target.
        if (const auto var = variable_slot(id->name)) {
            compile_stored_value(
                a.value, store_target(*var, declared_type(*var), false,
                                      std::nullopt));
            emit_with_operand(Opcode::StoreVar, static_cast<std::int32_t>(*var));
            return;
        }
    }
    record_codegen_error("Unknown variable '" + expression_name(target) + "' in assignment",
                         target.span);
}

void CodeGenerator::Impl::compile_if(const fe::stmt::If& s) {
    compile_expression(s.condition);
    // Skips the THEN body when the condition is false; patched once the THEN body and its closing
    // jump exist.
    std::size_t j0 = emit(Opcode::JumpIfFalse);
    compile_statements(s.then_body);
    // Records how many pending jumps existed before this IF, so patch_pending later touches only
    // the jumps this IF pushes; nested IF and CASE statements have already removed theirs.
    const std::size_t ends = pending_jumps.size();
    // A plain IF with no ELSIF or ELSE needs no jump, because a true condition simply falls
    // through to the end.
    if (!s.elsif_branches.empty() || s.else_body) pending_jumps.push_back(emit(Opcode::Jump));
    // A false condition lands on the first ELSIF condition, the ELSE body, or the end.
    patch(j0, here());
    for (const fe::ElsifBranch& b : s.elsif_branches) {
        // Each ELSIF condition carries its own line, so stepping shows it rather than the IF
        // header.
        statement_line = line_of(b.condition.span.start);
        compile_expression(b.condition);
        std::size_t j = emit(Opcode::JumpIfFalse);
        compile_statements(b.body);
        // Every ELSIF body ends with a jump to the end, even the last one without an ELSE, where
        // it targets the next instruction.
        pending_jumps.push_back(emit(Opcode::Jump));
        patch(j, here());
    }
    if (s.else_body) compile_statements(*s.else_body);
    // Example: in IF a THEN x ELSIF b THEN y ELSE z, the jumps after x and y are patched here to
    // the first instruction after z.
    patch_pending(ends, here());
}

void CodeGenerator::Impl::compile_case(const fe::stmt::Case& s) {
    // Kept so that each branch's label tests carry the CASE header's line after the previous body
    // changed statement_line.
    const std::uint64_t header = statement_line;
    // Each CASE adds its own hidden slot, so the selector is evaluated once; the slot is not
    // entered in `variables`, so no name in the source can reach it.
    auto sel = static_cast<std::int32_t>(variable_slots.size());
    variable_slots.push_back({"_case_sel", PlcValue::Dint(0)});
    compile_expression(s.selector);
    emit_with_operand(Opcode::StoreVar, sel);
    const std::size_t ends = pending_jumps.size();
    for (const fe::CaseBranch& b : s.branches) {
        statement_line = header;
        // Holds at most two jumps: one for a single value, two for a single range, or one for the
        // combined test of several labels.
        std::size_t tests[2] = {0, 0};
        std::size_t test_count = 0;
        bool single = b.labels.size() == 1;
        for (std::size_t k = 0; k < b.labels.size(); ++k) {
            // The bound is checked before each label, and compiling of the CASE stops as soon as
            // the unit is full.
            if (!room_for_code(b.span)) return;
            const fe::CaseLabel& label = b.labels[k];
            if (const auto* v = std::get_if<fe::CaseLabelSingle>(&label)) {
                emit_with_operand(Opcode::LoadVar, sel);
                compile_expression(v->value);
                emit(Opcode::Eq);
                // With one label a failed comparison jumps straight to the next branch; with
                // several, the result stays on the stack to be combined.
                if (single) tests[test_count++] = emit(Opcode::JumpIfFalse);
            } else {
                const auto& r = std::get<fe::CaseLabelRange>(label);
                emit_with_operand(Opcode::LoadVar, sel);
                compile_expression(r.low);
                emit(Opcode::Ge);
                // A single range tests each bound with its own jump, so it needs no And.
                if (single) tests[test_count++] = emit(Opcode::JumpIfFalse);
                emit_with_operand(Opcode::LoadVar, sel);
                compile_expression(r.high);
                emit(Opcode::Le);
                if (single)
                    tests[test_count++] = emit(Opcode::JumpIfFalse);
                else
                    emit(Opcode::And);
            }
            // From the second label on, each test is ORed into the running result. For labels 1,
            // 3..5 this leaves (sel = 1) OR (sel >= 3 AND sel <= 5).
            if (!single && k > 0) emit(Opcode::Or);
        }
        if (!single) tests[test_count++] = emit(Opcode::JumpIfFalse);
        compile_statements(b.body);
        // Each body jumps to the end of the CASE, so only the first matching branch runs.
        pending_jumps.push_back(emit(Opcode::Jump));
        // Failed tests land on the next branch's tests, or on the ELSE body or the end after the
        // last branch.
        for (std::size_t k = 0; k < test_count; ++k) patch(tests[k], here());
    }
    if (s.else_body) compile_statements(*s.else_body);
    patch_pending(ends, here());
}

void CodeGenerator::Impl::compile_for(const fe::stmt::For& s, Span span) {
    // Kept so that the increment and the jump back carry the FOR line after the body has changed
    // statement_line.
    const std::uint64_t header = statement_line;
    const auto var = variable_slot(s.variable);
    if (!var) {
        // Without a variable the loop has nowhere to count: report it instead of emitting
        // code that leaves the start value on the stack.
        record_codegen_error("Unknown variable '" + s.variable + "' in assignment", span);
        return;
    }
    auto slot = static_cast<std::int32_t>(*var);
    // The direction of the test: fixed for a constant step, decided at run time otherwise.
    enum class Direction { Up, Down, Runtime } direction = Direction::Up;
    if (s.step) {
        // Examples: a step of -1 folds to Int and gives Down, 0.5 folds to Real and gives Up, 0
        // gives Up, and a variable step, or a constant of another kind, is tested at run time.
        auto c = fold_constant(*s.step);
        if (c && c->kind == Constant::Kind::Int)
            direction = c->i < 0 ? Direction::Down : Direction::Up;
        else if (c && c->kind == Constant::Kind::Real)
            direction = c->r < 0 ? Direction::Down : Direction::Up;
        else
            direction = Direction::Runtime;
    }

    compile_expression(s.start);
    // The start value is stored once, before the loop's first test.
    emit_with_operand(Opcode::StoreVar, slot);
    // The test is redone each iteration, so the end expression, and a run-time step, are evaluated
    // again every time.
    std::size_t loop = here();
    if (direction == Direction::Runtime) {
        // step >= 0 ? i <= end : i >= end
        compile_expression(*s.step);
        emit_with_operand(Opcode::PushDint, 0);
        emit(Opcode::Ge);
        // A negative step jumps to the `>=` test; both arms leave one boolean for the shared exit
        // jump.
        std::size_t down = emit(Opcode::JumpIfFalse);
        emit_with_operand(Opcode::LoadVar, slot);
        compile_expression(s.end);
        emit(Opcode::Le);
        std::size_t to_test = emit(Opcode::Jump);
        patch(down, here());
        emit_with_operand(Opcode::LoadVar, slot);
        compile_expression(s.end);
        emit(Opcode::Ge);
        // The upward arm's jump skips the downward test and lands on that shared exit jump.
        patch(to_test, here());
    } else {
        emit_with_operand(Opcode::LoadVar, slot);
        compile_expression(s.end);
        // Example: FOR i := 1 TO 3 tests i <= 3 at 1, 2 and 3; the increment then makes i 4, and
        // the test fails.
        emit(direction == Direction::Down ? Opcode::Ge : Opcode::Le);
    }
    std::size_t exit = emit(Opcode::JumpIfFalse);
    loop_stack.emplace_back();
    compile_statements(s.body);
    LoopContext ctx = std::move(loop_stack.back());
    loop_stack.pop_back();
    statement_line = header;
    // CONTINUE targets the increment rather than the test, so the variable still advances.
    std::size_t cont = here();
    emit_with_operand(Opcode::LoadVar, slot);
    if (s.step)
        compile_expression(*s.step);
    else
        emit_with_operand(Opcode::PushInt, 1);
    emit(Opcode::Add);
    emit_with_operand(Opcode::StoreVar, slot);
    std::size_t back = emit(Opcode::Jump);
    patch(back, loop);
    patch(exit, here());
    for (std::size_t j : ctx.breaks) patch(j, here());
    for (std::size_t j : ctx.continues) patch(j, cont);
}

namespace {

// Compares two names with only ASCII a–z folded to upper case; names of different lengths never
// match, and other bytes must be equal.
bool same_name_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

}  // namespace

CodeGenerator::Impl::BoundInputs CodeGenerator::Impl::bind_block_inputs(
    const fe::stmt::Call& c, std::string_view block, std::span<const std::string_view> inputs,
    Span span) {
    BoundInputs bound{};
    // Builds the input list for messages, for example "IN, PT".
    auto list = [&] {
        std::string out;
        for (std::string_view n : inputs) out += (out.empty() ? "" : ", ") + std::string(n);
        return out;
    };
    // Named inputs bind by name (in any case, as IEC names are written); when any input is
    // named, the others keep their defaults. Otherwise the values bind in the block's order.
    const bool any_named =
        std::any_of(c.args.begin(), c.args.end(), [](const fe::CallArg& a) { return a.name; });
    std::size_t position = 0;
    for (const fe::CallArg& a : c.args) {
        // In a call that names any input, an unnamed argument is skipped; it is reported only when
        // it carries a value.
        if (any_named && !a.name) {
            // Among named inputs a value by position has no input to go to.
            if (a.value)
                record_codegen_error("Input of " + std::string(block) + " '" + c.name +
                                         "' given by position in a call that names its inputs",
                                     a.span);
            continue;
        }
        // Position advances only for the arguments that pass the check above; in a named call the
        // index is replaced by the name lookup below.
        std::size_t k = position++;
        if (a.name) {
            // Gives inputs.size() when no input matches the name, which is reported as unknown
            // while the other arguments are still bound.
            k = std::find_if(inputs.begin(), inputs.end(),
                             [&](std::string_view n) { return same_name_ignoring_case(n, *a.name); }) -
                inputs.begin();
            if (k == inputs.size()) {
                record_codegen_error("Unknown input '" + *a.name + "' of " + std::string(block) +
                                         " '" + c.name + "' (its inputs: " + list() + ")",
                                     a.span);
                continue;
            }
        } else if (k >= inputs.size()) {
            record_codegen_error("Too many inputs for " + std::string(block) + " '" + c.name +
                                     "' (its inputs: " + list() + ")",
                                 a.span.start < a.span.end ? a.span : span);
            // One surplus positional argument ends the binding, so a call with several extra
            // values gets a single error, placed on the call's span when the argument has an empty
            // span.
            break;
        }
        // The first binding of an input is kept. Example: TON with (IN := a, in := b) reports the
        // second argument as IN given twice.
        if (bound[k]) {
            record_codegen_error("Input '" + std::string(inputs[k]) + "' of " + std::string(block) +
                                     " '" + c.name + "' is given twice",
                                 a.span);
            continue;
        }
        // Stores a pointer into c.args, valid only while the call node lives; a positional
        // argument with no value is bound but still falls back to its default.
        bound[k] = &a;
    }
    return bound;
}

void CodeGenerator::Impl::compile_call(const fe::stmt::Call& c, Span span) {
    // A missing input, or one given without a value, pushes the fallback opcode with operand 0
    // instead.
    auto value_or = [&](const fe::CallArg* arg, Opcode fallback) {
        if (arg && arg->value)
            compile_expression(*arg->value);
        else
            emit_with_operand(fallback, 0);
    };
    // Names are looked up as timers, then counters, then edge triggers; anything else becomes a
    // call of a program organisation unit.
    if (auto it = timers.find(c.name); it != timers.end()) {
        const TimerEntry& t = it->second;
        static constexpr std::string_view kInputs[] = {"IN", "PT"};
        const char* type = t.call == Opcode::TpCall ? "TP" : t.call == Opcode::TofCall ? "TOF" : "TON";
        auto in = bind_block_inputs(c, type, kInputs, span);
        // PT is pushed before IN, so IN lies on top when the timer call runs.
        value_or(in[1], Opcode::PushTime);
        value_or(in[0], Opcode::PushBool);
        emit_with_operand(t.call, static_cast<std::int32_t>(t.instance));
        // Q is stored first and ET second, so the call must leave ET under Q.
        emit_with_operand(Opcode::StoreVar, static_cast<std::int32_t>(t.q_slot));
        emit_with_operand(Opcode::StoreVar, static_cast<std::int32_t>(t.et_slot));
        return;
    }
    if (auto it = counters.find(c.name); it != counters.end()) {
        const CounterEntry& k = it->second;
        // Any counter type other than CTU or CTD takes the CTUD branch.
        Opcode call = Opcode::CtuCall;
        if (k.type == "CTU") {
            static constexpr std::string_view kInputs[] = {"CU", "R", "PV"};
            auto in = bind_block_inputs(c, k.type, kInputs, span);
            // The inputs are pushed in reverse of their listed order, so PV lies deepest and CU or
            // CD on top.
            value_or(in[2], Opcode::PushDint);
            value_or(in[1], Opcode::PushBool);
            value_or(in[0], Opcode::PushBool);
        } else if (k.type == "CTD") {
            static constexpr std::string_view kInputs[] = {"CD", "LD", "PV"};
            auto in = bind_block_inputs(c, k.type, kInputs, span);
            value_or(in[2], Opcode::PushDint);
            value_or(in[1], Opcode::PushBool);
            value_or(in[0], Opcode::PushBool);
            call = Opcode::CtdCall;
        } else {
            static constexpr std::string_view kInputs[] = {"CU", "CD", "R", "LD", "PV"};
            auto in = bind_block_inputs(c, k.type, kInputs, span);
            value_or(in[4], Opcode::PushDint);
            value_or(in[3], Opcode::PushBool);
            // CTUD pushes PV, LD, CD, R and then CU, so from the top down the stack holds CU, R,
            // CD, LD, PV.
            value_or(in[1], Opcode::PushBool);
            value_or(in[2], Opcode::PushBool);
            value_or(in[0], Opcode::PushBool);
            call = Opcode::CtudCall;
        }
        emit_with_operand(call, static_cast<std::int32_t>(k.instance));
        // Q is stored before CV, the same result order as the timers.
        emit_with_operand(Opcode::StoreVar, static_cast<std::int32_t>(k.q_slot));
        emit_with_operand(Opcode::StoreVar, static_cast<std::int32_t>(k.cv_slot));
        return;
    }
    if (auto it = edge_triggers.find(c.name); it != edge_triggers.end()) {
        const EdgeEntry& e = it->second;
        static constexpr std::string_view kInputs[] = {"CLK"};
        auto in = bind_block_inputs(c, e.rising ? "R_TRIG" : "F_TRIG", kInputs, span);
        // CLK defaults to FALSE when it is not given.
        value_or(in[0], Opcode::PushBool);
        emit_with_operand(e.rising ? Opcode::RTrigCall : Opcode::FTrigCall,
                          static_cast<std::int32_t>(e.instance));
        emit_with_operand(Opcode::StoreVar, static_cast<std::int32_t>(e.q_slot));
        return;
    }
    // For other calls, each argument value is pushed in written order with its name ignored; an
    // argument without a value pushes nothing, and the callee's name goes in as an interned
    // constant.
    for (const fe::CallArg& a : c.args)
        if (a.value) compile_expression(*a.value);
    emit_with_operand(Opcode::CallPou, intern_name_constant(c.name));
}

}  // namespace brannox::stc
