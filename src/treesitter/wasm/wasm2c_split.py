#!/usr/bin/env python3
"""Splits the C that wasm2c made of the extractor module into translation
units that compile in parallel, and drops the data segments' byte arrays:
the segments are read from the module's own bytes (which the runner keeps
in memory anyway), at offsets found here, into the one image of the
initial memory that every instance maps (ferrow_wasm_allocate_image_memory).

usage: wasm2c_split.py MODULE.wasm GENERATED.c OUTDIR PARTS
writes OUTDIR/tss_main.c and OUTDIR/tss_part<i>.c for i < PARTS.
"""
import os
import re
import sys


def leb(buf, i):
    v = shift = 0
    while True:
        b = buf[i]
        i += 1
        v |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return v, i


def data_segments(wasm):
    """File offset and size of each data segment's bytes, in order."""
    if wasm[:4] != b"\0asm":
        sys.exit("not a wasm module")
    i = 8
    while i < len(wasm):
        sid = wasm[i]
        size, i = leb(wasm, i + 1)
        end = i + size
        if sid == 11:
            count, i = leb(wasm, i)
            segs = []
            for _ in range(count):
                flags, i = leb(wasm, i)
                if flags == 2:
                    _, i = leb(wasm, i)
                if flags in (0, 2):
                    while wasm[i] != 0x0B:  # skip the offset expression
                        i += 1
                    i += 1
                n, i = leb(wasm, i)
                segs.append((i, n))
                i += n
            return segs
        i = end
    return []


FUNC_START = re.compile(r"^static ([^=]*\bw2c_\w+\(.*)$")
FUNC_DECL = re.compile(r"^static (.*\bw2c_\w+\(.*\));$")
SEGMENT = re.compile(r"^static const u8 (data_segment_data_\w+)\[\] = \{$")
ACCESS = re.compile(r"\b([if](?:32|64)_(?:load|store)\w*)\(&instance->w2c_memory, ")
DEFINE_ACCESS = re.compile(r"^DEFINE_(LOAD|STORE)\((\w+), ([^)]*)\)$")
INIT_MEMORIES = "static void init_memories(Z_tree_sitter_symbols_instance_t* instance) {"
ALLOCATE = re.compile(r"^  wasm_rt_allocate_memory\(&instance->w2c_memory, (\d+), (\d+)\);$")
LOAD = re.compile(r"^  LOAD_DATA\(instance->w2c_memory, (\d+)u, (data_segment_data_\w+), (\d+)\);$")


# The longest run of frames of functions that do not check the stack,
# between two that do: the margin below the stack limit holds it.
MAX_UNCHECKED_CHAIN = 32
NAME = re.compile(r"\b(w2c_\w+)\(")
ADDRESS = re.compile(r"&(w2c_\w+)\b")


def check_recursive_only(bodies, rest):
    """Drops the stack check from every function that is in no cycle of the
    call graph; fails when a run of unchecked frames could be longer than
    MAX_UNCHECKED_CHAIN."""
    name_of = [NAME.search(b[0]).group(1) for b in bodies]
    defined = set(name_of)
    table = set(ADDRESS.findall(rest))
    for b in bodies:
        for l in b[1:]:
            table.update(ADDRESS.findall(l))
    table &= defined
    edges = {}
    for n, b in zip(name_of, bodies):
        out = set()
        for l in b[1:]:
            out.update(c for c in NAME.findall(l) if c in defined)
            if "CALL_INDIRECT" in l:
                out |= table
        edges[n] = out
    # Tarjan's strongly connected components, without recursion.
    index, low, on, stack, cyclic = {}, {}, set(), [], set()
    counter = 0
    for root in name_of:
        if root in index:
            continue
        work = [(root, iter(sorted(edges[root])))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on.add(root)
        while work:
            v, it = work[-1]
            w = next(it, None)
            if w is not None:
                if w not in index:
                    index[w] = low[w] = counter
                    counter += 1
                    stack.append(w)
                    on.add(w)
                    work.append((w, iter(sorted(edges[w]))))
                elif w in on:
                    low[v] = min(low[v], index[w])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                comp = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    comp.append(w)
                    if w == v:
                        break
                if len(comp) > 1 or v in edges[v]:
                    cyclic.update(comp)
    # The longest path among the unchecked functions (they form a DAG).
    chain = {}

    def longest(n):
        todo = [n]
        while todo:
            v = todo[-1]
            pending = [w for w in edges[v] if w not in cyclic and w not in chain]
            if pending:
                todo.extend(pending)
                continue
            todo.pop()
            chain[v] = 1 + max([chain[w] for w in edges[v] if w not in cyclic] or [0])
        return chain[n]
    worst = max([longest(n) for n in name_of if n not in cyclic] or [0])
    if worst > MAX_UNCHECKED_CHAIN:
        sys.exit("call graph: %d unchecked frames in a row, more than %d" % (worst, MAX_UNCHECKED_CHAIN))
    for n, b in zip(name_of, bodies):
        if n not in cyclic:
            b[:] = [l for l in b if l != "  FUNC_PROLOGUE;"]
    print("wasm2c_split: %d of %d functions check the stack; at most %d unchecked frames in a row"
          % (len(cyclic), len(name_of), worst))


def main():
    wasm_path, c_path, outdir, parts = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    with open(wasm_path, "rb") as f:
        segs = data_segments(f.read())
    with open(c_path) as f:
        lines = f.read().split("\n")

    prelude_end = lines.index("static bool s_module_initialized = false;")
    common = list(lines[:prelude_end])
    # Loads are not pinned by an empty asm: a load whose value is never used
    # may go, as any C compiler drops one (a trap it would have made is
    # lost, nothing else); the pinning keeps the compiler from folding a
    # load into the instruction that uses it.
    common = ["#define wasm_asm(X)" if l == "#define wasm_asm __asm__" else l for l in common]
    # Our symbols stay inside the library; the C library's stay outside.
    at = common.index('#include "tree_sitter_symbols.h"') + 1
    common[at:at] = [
        "#pragma GCC visibility push(hidden)",
        "extern _Thread_local uint32_t ferrow_wasm_call_depth;",
        "extern const unsigned char* ferrow_tss_module_bytes;",
        '#include "wasm_rt_ext.h"',
    ]
    # The loads and stores on a memory's base (see below), unchecked: an
    # access past the memory faults into a trap.
    common.append("#if !WASM_RT_MEMCHECK_SIGNAL_HANDLER")
    common.append('#error "the translation is built for memories guarded by inaccessible pages"')
    common.append("#endif")
    for l in lines[:prelude_end]:
        m = DEFINE_ACCESS.match(l)
        if not m:
            continue
        types = [t.strip() for t in m.group(3).split(",")]
        if m.group(1) == "LOAD":
            t1, t2, t3 = types
            common.append("static inline %s %s_b(u8* base, u64 addr) { %s r; wasm_rt_memcpy(&r, base + addr, sizeof r);"
                          " return (%s)(%s)r; }" % (t3, m.group(2), t1, t3, t2))
        else:
            t1, t2 = types
            common.append("static inline void %s_b(u8* base, u64 addr, %s v) { %s w = (%s)v;"
                          " wasm_rt_memcpy(base + addr, &w, sizeof w); }" % (m.group(2), t2, t1, t1))
    # The call-depth wall checks the stack pointer instead of counting.
    common.append("#undef FUNC_PROLOGUE")
    common.append("#undef FUNC_EPILOGUE")
    common.append("#define FUNC_PROLOGUE FERROW_WASM_STACK_CHECK()")
    common.append("#define FUNC_EPILOGUE")
    common.append("#define func_types ferrow_tss_func_types")
    common.append("extern u32 func_types[];")

    decls, main_rest, bodies = [], [], []
    seg_at = {}
    i = prelude_end
    seg_index = 0
    while i < len(lines):
        l = lines[i]
        m = FUNC_START.match(l)
        if m and not l.endswith(";"):
            # A definition; its parameter list may run over several lines.
            j = i
            while lines[j] != "}":
                j += 1
            bodies.append([m.group(1)] + lines[i + 1 : j + 1])
            i = j + 1
            continue
        m = FUNC_DECL.match(l)
        if m:
            decls.append(m.group(1) + ";")
            i += 1
            continue
        m = SEGMENT.match(l)
        if m:
            off, n = segs[seg_index]
            seg_index += 1
            seg_at[m.group(1)] = (off, n)
            main_rest.append("#define %s (ferrow_tss_module_bytes + %du) /* %d bytes */" % (m.group(1), off, n))
            while lines[i] != "};":
                i += 1
            i += 1
            continue
        if l == INIT_MEMORIES:
            # The memory maps the process's image of its data segments
            # instead of copying them in.
            j = i + 1
            alloc, loads = None, []
            while lines[j] != "}":
                a = ALLOCATE.match(lines[j])
                d = LOAD.match(lines[j])
                if a:
                    alloc = a
                elif d:
                    loads.append(d)
                else:
                    sys.exit("init_memories: unexpected line %r" % lines[j])
                j += 1
            if alloc is None:
                sys.exit("init_memories: no memory")
            rows = []
            for d in loads:
                off, n = seg_at[d.group(2)]
                if int(d.group(3)) != n:
                    sys.exit("data segment %s: %s bytes in C, %d in the module" % (d.group(2), d.group(3), n))
                rows.append("{%su, %du, %du}" % (d.group(1), off, n))
            main_rest.append("static const ferrow_wasm_segment_t data_segments[] = {%s};" % ", ".join(rows or ["{0, 0, 0}"]))
            main_rest.append(l)
            main_rest.append(
                "  ferrow_wasm_allocate_image_memory(&instance->w2c_memory, %s, %s, ferrow_tss_module_bytes, data_segments, %du);"
                % (alloc.group(1), alloc.group(2), len(loads)))
            main_rest.append("}")
            i = j + 1
            continue
        if l == "static u32 func_types[26];" or l.startswith("static u32 func_types["):
            main_rest.append(l[len("static "):])
            i += 1
            continue
        main_rest.append(l)
        i += 1
    # Only a function that can recurse checks the stack (see
    # aot/wasm_rt_ext.h): one in a cycle of the call graph, where an
    # indirect call may reach every function the table can hold (those of
    # the element segments and any whose address the code takes). The
    # others cannot be on the stack twice between two checked frames.
    check_recursive_only(bodies, "\n".join(main_rest))
    # A memory never moves (it grows in place in its reservation, see
    # aot/wasm_rt.c), so each function reads its base once, into a local that
    # no store can change: the loads and stores then need no reload of the
    # base after every store (a byte store may alias anything).
    for body in bodies:
        if not any("(&instance->w2c_memory, " in l for l in body):
            continue
        at = next(k for k, l in enumerate(body) if l.endswith("{"))
        body[:] = (body[: at + 1] + ["  u8* const w2c_mbase = instance->w2c_memory.data;"] +
                   [ACCESS.sub(lambda m: m.group(1) + "_b(w2c_mbase, ", l) for l in body[at + 1 :]])
    if seg_index != len(segs):
        sys.exit("data segments: %d in C, %d in the module" % (seg_index, len(segs)))

    os.makedirs(outdir, exist_ok=True)

    def write(name, text):
        path = os.path.join(outdir, name)
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, path)

    with open(wasm_path, "rb") as f:
        size = len(f.read())
    main_rest.append("const unsigned long ferrow_tss_module_size = %du;" % size)
    write("tss_main.c", "\n".join(common + decls + main_rest) + "\n")
    # Largest functions first, each to the lightest part.
    loads = [[0, []] for _ in range(parts)]
    for body in sorted(bodies, key=len, reverse=True):
        part = min(loads, key=lambda p: p[0])
        part[0] += len(body)
        part[1].append(body)
    for k, (_, chunk) in enumerate(loads):
        text = common + decls
        for body in chunk:
            text += body
        write("tss_part%d.c" % k, "\n".join(text) + "\n")


main()
