#!/usr/bin/env python3
"""Instructions per unit of counted work, from compiled variants of the GPU
programs: each variant removes (or adds) one piece of a program's source, the
variants are compiled to SPIR-V as the build does (glslc) and then by RADV for
an AMD family on its null device (penumbra_compiled_programs_bench
--programs), and the difference in a program's instruction count is that
piece's instructions. A calibration variant adds a known number of dependent
instructions at the same place, which tells how many copies of that place the
compiler made (inlined call sites, unrolled loops), so that a difference is
divided by the copies: instructions per execution of the piece.

  cost_variants.py BUILD_DIR [--family navi22] [--program "cell pass"]

Prints one line per piece; the figures go into src/app/gpu_costs.h by hand
(they change only when the programs do)."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "..", "src", "shaders")
PROGRAMS = ["noise_volume.rgen", "cell.rgen", "main_render.rgen", "cell.rint", "render.rahit", "empty.rchit",
            "empty.rmiss", "volume_trace.rgen", "volume_trace.rahit", "frame_state.rgen", "composite.rgen",
            "medium_bounds.rgen", "shadow_bounds.rgen", "coarse_render.rgen", "resolve.rgen"]

# Sixteen dependent, exactly kept multiply-adds on a value the program then
# uses: 16 VALU instructions per copy of the place they are put.
CALIBRATION = 16
def chain(var):
    return "".join(f"{var} = fma({var}, 1.0009765625, 0.0009765625); " for _ in range(CALIBRATION))

# The main render's walk alone: its traced path (the traversal and the any-hit
# program that RADV inlines at the traceRayEXT) removed in every variant, so
# differences are the walk's.
WALK_ONLY = [("main_render.glsl", "    traceRayEXT(sceneTlas, gl_RayFlagsNoneEXT, 0xFF, 0, 0, 0, origin, 0.0, direction, tMax, 0);\n", "")]
MARCH_CALL = "            if (radianceCellMarch(tEnter, tExit, origin, direction, walk.reportedCell, x, y)) {"
SAMPLE = "            float rho = settledDensity(settling, march.u, T);\n"

# The walk kept alive (its cells' extents still used) without the march.
NO_MARCH = [("main_render.glsl", MARCH_CALL, "            x = x + (tExit - tEnter) * 1e-30;\n            if (false) {")]
RHO_KEPT = "            y = y - rho * 1e-30;\n"
OPACITY_TEST = "            if (y <= OPAQUE_TRANSMITTANCE) {\n"
SAMPLE_CALIBRATION = [("medium_march.glsl", OPACITY_TEST, "            " + chain("y") + "\n" + OPACITY_TEST)]
WALK_END = "        return RadiancePayload(x, y);\n"
WALK_CALIBRATION = [("main_render.glsl", WALK_END, "        " + chain("x") + "\n" + WALK_END)]
VOXEL = "                        precise float d = voxelValue(v, i, T, reach);\n"
VOXEL_CALIBRATION = [("cell.rgen", VOXEL, VOXEL + "                        " + chain("d") + "\n")]
VOXEL_LOOP = "                    for (int x = 0; x < BRICK_VOXELS; ++x) {"
NO_VOXELS = [("cell.rgen", VOXEL_LOOP, "                    for (int x = 0; x < 0; ++x) {")]

# The light's glow: the loop over the steps of its reach, the replay of the
# points before them (common.glsl) and the stretch's solution.
GLOW_LOOP = "    for (int i = reached.x; i <= reached.y; ++i) {\n        COUNT_WORK_ITEMS(WORK_GLOW_STEPS, 1);"
GLOW_REPLAY = "    for (int k = 0; k < i; ++k) {\n"
GLOW_REPLAY_STEP = "        P = P + s;\n"
# The loop removed, its first point (and so the stretch and the replay) kept.
GLOW_KEPT = "    sum = sum + P.x * 1e-30;\n"
GLOW_REACH = "    ivec2 reached = glowReachSteps(P, step, n, L);\n"
GLOW_RETURN = "    return GLOW_SCALE * sum;\n"

# Each piece: name, the program whose count is read, the base's edits, the
# variant's edits (the piece removed), the calibration's edits (added to the
# base and to the variant: a removal may change how often the compiler copies
# the place, e.g. unrolls a loop), and the edits that remove the whole place
# (its instructions outside the copies are those left then).
PIECES = [
    ("main render: a march sample, whole, with the march's set-up", "main render", WALK_ONLY,
     [("medium_march.glsl", "        for (int i = 0; i < march.n; ++i) {\n            COUNT_WORK_ITEMS(WORK_MARCH_SAMPLES, 1);\n            float rho",
       "        for (int i = 0; i < 0; ++i) {\n            COUNT_WORK_ITEMS(WORK_MARCH_SAMPLES, 1);\n            float rho")],
     SAMPLE_CALIBRATION, None),
    ("main render: a sample's density, all paths (lookups, reads, noise)", "main render", WALK_ONLY,
     [("medium_march.glsl", SAMPLE, "        float rho = march.u.x - 0.5;\n")], SAMPLE_CALIBRATION, None),
    ("main render: a sample's three bound lookups and their decisions", "main render", WALK_ONLY,
     [("medium_march.glsl", "    return mediumDensityWithin(u, T, sampleLookups(c));\n", "    return mediumDensityWithin(u, T, false);\n")],
     SAMPLE_CALIBRATION, None),
    ("main render: a sample's test against its cell's settled blocks", "main render", WALK_ONLY,
     [("medium_march.glsl", "    bool checked = c.liveBlocks != uvec2(ALL_LIVE);\n", "    bool checked = false;\n")],
     SAMPLE_CALIBRATION, None),
    ("main render: an occupied cell's settling (its words, the whole-cell test)", "main render", WALK_ONLY,
     [("medium_march.glsl", "    if (frame.boundSkips != 0u) {\n        uvec3 words = cellSettleWords(cellIndex);\n",
       "    if (frame.boundSkips != 0u) {\n        uvec3 words = uvec3(cellIndex, ~cellIndex, cellIndex >> 3u);\n"),
      ("medium_march.glsl", "    if (settledWhole(settling)) {\n        COUNT_WORK_ITEMS(WORK_CELLS_SETTLED, 1);\n    } else {",
       "    if (false) {\n        COUNT_WORK_ITEMS(WORK_CELLS_SETTLED, 1);\n    } else {")],
     SAMPLE_CALIBRATION, None),
    ("main render: the brick bound lookup alone (mediumBoundAt)", "main render", WALK_ONLY,
     [("common.glsl", "        uint mediumBound = mediumBoundAt(u);\n", "        uint mediumBound = uint(u.x * 255.0);\n")],
     SAMPLE_CALIBRATION, None),
    ("main render: the noise reads past the medium read, both orders", "main render", WALK_ONLY,
     [("common.glsl", "    precise float coarseGap = a - bLow;\n", "    return a;\n    precise float coarseGap = a - bLow;\n")],
     SAMPLE_CALIBRATION, None),
    ("main render: a sample with medium (attenuation, reach test, light)", "main render", WALK_ONLY,
     [("medium_march.glsl", "            if (rho != 0.0) {\n", RHO_KEPT + "            if (false) {\n")], SAMPLE_CALIBRATION, None),
    ("main render: a lit sample's light terms (shadow read, four lobes)", "main render", WALK_ONLY,
     [("medium_march.glsl", "                if (!beyondLightReach(w)) {\n", "                if (false) {\n")],
     SAMPLE_CALIBRATION, None),
    ("main render: an occupied cell's march set-up", "main render", WALK_ONLY,
     [("medium_march.glsl", "        IntervalMarch march = beginIntervalMarch(tEnter, tExit, o, d);\n        for (int i = 0; i < march.n; ++i) {\n            COUNT_WORK_ITEMS(WORK_MARCH_SAMPLES, 1);\n            float rho",
       "        IntervalMarch march = IntervalMarch(int(tExit), tEnter, d, o);\n        for (int i = 0; i < march.n; ++i) {\n            COUNT_WORK_ITEMS(WORK_MARCH_SAMPLES, 1);\n            float rho")],
     SAMPLE_CALIBRATION, None),
    ("main render: a grid step of the walk (nextOccupiedCell)", "main render", WALK_ONLY + NO_MARCH,
     [("main_render.glsl", "        while (nextOccupiedCell(walk, tEnter, tExit)) {", "        while (false) {")],
     WALK_CALIBRATION, None),
    ("main render: a glow step evaluated (reach test, shadow bound, read, exp)", "main render", WALK_ONLY,
     [("main_render.glsl", GLOW_LOOP, GLOW_KEPT + "    for (int i = 0; i < 0; ++i) {\n        COUNT_WORK_ITEMS(WORK_GLOW_STEPS, 1);")],
     [("main_render.glsl", "        P = P + step;\n", "        " + chain("sum") + "\n        P = P + step;\n")], None),
    ("main render: a glow step passed over before its stretch (replayed)", "main render", WALK_ONLY,
     [("common.glsl", GLOW_REPLAY, "    for (int k = 0; k < 0; ++k) {\n")],
     [("common.glsl", GLOW_REPLAY_STEP, GLOW_REPLAY_STEP + "        " + chain("P.x") + "\n")], None),
    ("main render: the glow's reach stretch, per eye ray (with the replay's loop)", "main render", WALK_ONLY,
     [("main_render.glsl", GLOW_REACH, "    ivec2 reached = ivec2(0, n - 1);\n")],
     [("main_render.glsl", GLOW_RETURN, "    " + chain("sum") + "\n" + GLOW_RETURN)], None),
    ("volume trace: a march sample, whole, with the march's set-up", "volume trace", [],
     [("medium_march.glsl", "    for (int i = 0; i < march.n; ++i) {\n        COUNT_WORK_ITEMS(WORK_MARCH_SAMPLES, 1);\n        A = fma",
       "    for (int i = 0; i < 0; ++i) {\n        COUNT_WORK_ITEMS(WORK_MARCH_SAMPLES, 1);\n        A = fma")],
     [("medium_march.glsl", "        advanceIntervalMarch(march);\n    }\n    return A;",
       "        " + chain("A") + "\n        advanceIntervalMarch(march);\n    }\n    return A;")], None),
    ("cell pass: a voxel, whole (every ingredient, the store, the maxima)", "cell pass", [],
     NO_VOXELS, VOXEL_CALIBRATION, NO_VOXELS),
]
# The cell pass, per unit the counting build counts: a voxel made
# (WORK_CELL_VOXELS), its ingredients by the voxels that evaluate them, a
# tube test (WORK_CELL_TUBES: one tube's body for one voxel) and a square-frame
# test (WORK_CELL_FRAMES: one frame's iteration for one voxel), each
# calibrated at its own place, so that a loop the compiler keeps or unrolls
# is priced per execution of its body.
TUBE_TEST = "            COUNT_WORK_ITEMS(WORK_CELL_TUBES, 1);\n"
TUBE_INSIDE = "                precise float radial = sqrt(radialSquared);\n"
TUBE_SWAY = "            precise float sigma = terms.tubeSway[m * VOXELS_PER_CELL + i.y] * (p.y - 0.3) * 0.5;\n"
FRAME_X = "        precise float X = (float(v.x) - 256.0) * 1.33;\n"
INGREDIENTS = [
    ("cell pass: a voxel's base waves", "    precise float d = baseValue(i, T, W);\n", "    precise float d = W;\n",
     VOXEL_CALIBRATION),
    ("cell pass: a voxel's embedded shape", "        d = max(d, embeddedShape(p, i, T));\n", "        d = max(d, p.y);\n",
     VOXEL_CALIBRATION),
    ("cell pass: a voxel's heightfield figure (per figure lookup)", "        d = max(d, heightfieldFigure(p, T));\n",
     "        d = max(d, p.x * p.y);\n", VOXEL_CALIBRATION),
    ("cell pass: a voxel's brick maxima (registers)", "                        if (bounds) addToBrickMaxima(maxima, w, storedByteBound(d));\n",
     "", VOXEL_CALIBRATION),
    ("cell pass: a tube test (one tube, one voxel; outside it)",
     "        if ((reach & (1u << m)) != 0u && p.y <= h) {\n", "        if (false) {\n",
     [("cell.rgen", TUBE_SWAY, TUBE_SWAY + "            " + chain("sigma") + "\n")]),
    ("cell pass: a tube test's root and power (a voxel inside one tube)",
     "            if (radialSquared < outsideSquared) {\n",
     "            tau = max(tau, radialSquared * 1e-30);\n            if (false) {\n",
     [("cell.rgen", TUBE_INSIDE, TUBE_INSIDE + "                " + chain("radial") + "\n")]),
    ("cell pass: a square-frame test (one frame, one voxel)",
     "        if ((reach & (1u << j)) == 0u) {\n", "        if (true) {\n",
     [("cell.rgen", FRAME_X, FRAME_X + "        " + chain("X") + "\n")]),
]
# The voxel loop kept a loop in every variant: a smaller body would otherwise
# be unrolled, and the copies with it.
KEEP_VOXEL_LOOP = [("cell.rgen", "#extension GL_EXT_ray_tracing : require\n",
                    "#extension GL_EXT_ray_tracing : require\n#extension GL_EXT_control_flow_attributes : require\n"),
                   ("cell.rgen", VOXEL_LOOP, "                    [[dont_unroll]] for (int x = 0; x < BRICK_VOXELS; ++x) {")]
INNER_LOOPS = {}
# A voxel's own instructions (its position, the waves, the base, the store, the
# occupancy): the voxel with every ingredient and the maxima removed at once
# (the removals do not add up: each also frees registers and branches).
BARE_VOXEL = [("cell.rgen", old, new) for name, old, new, calibration in INGREDIENTS
              if "base waves" not in name and "tube test" not in name and "square-frame" not in name] + [
    ("cell.rgen", "        d = max(d, tubes(p, i, reach.tubes));\n", "        d = max(d, p.x);\n"),
    ("cell.rgen", "        d = squareFrames(v, d, reach.frames);\n", "        d = max(d, p.z);\n")]
PIECES.append(("cell pass: a voxel made, without its ingredients and maxima", "cell pass", KEEP_VOXEL_LOOP + BARE_VOXEL,
               [("cell.rgen", "[[dont_unroll]] for (int x = 0; x < BRICK_VOXELS; ++x) {",
                 "[[dont_unroll]] for (int x = 0; x < 0; ++x) {")], VOXEL_CALIBRATION, None))
for name, old, new, calibration in INGREDIENTS:
    PIECES.append((name, "cell pass", KEEP_VOXEL_LOOP, [("cell.rgen", old, new)], calibration, NO_VOXELS))
# A cell proven empty: its branch (512 stores of 0, the bricks' zero maxima)
# less nothing else; the store loop's body once per copy the compiler made,
# scaled to its 512 iterations (EMPTY_CELL below).
EMPTY_BRANCH = "    if (reach.empty) {\n"
EMPTY_STORE = "            imageStore(volumeImages[SLOT_MEDIUM], firstVoxel + i, vec4(0.0));\n"
EMPTY_LOOP = "        for (int n = 0; n < VOXELS_PER_CELL * VOXELS_PER_CELL * VOXELS_PER_CELL; ++n) {\n"
EMPTY_CELL = ([("cell.rgen", EMPTY_BRANCH, "    if (false) {\n")],
              [("cell.rgen", EMPTY_LOOP, "        for (int n = 0; n < 0; ++n) {\n")],
              [("cell.rgen", EMPTY_STORE, "            occupied = occupied + float(n) * 1e-30; " + chain("occupied") + "\n" + EMPTY_STORE)],
              512)


def build(edits, out, glslc):
    work = tempfile.mkdtemp(prefix="cost-variant-")
    try:
        for f in os.listdir(SOURCE):
            shutil.copy(os.path.join(SOURCE, f), work)
        for f, old, new in edits:
            path = os.path.join(work, f)
            text = open(path).read()
            if text.count(old) != 1:
                sys.exit(f"cost_variants.py: the edit of {f} no longer matches the source once: {old.strip()[:70]}")
            open(path, "w").write(text.replace(old, new))
        os.makedirs(out, exist_ok=True)
        for p in PROGRAMS:
            subprocess.run([glslc, "--target-env=vulkan1.2", "--target-spv=spv1.4", "-I", work, "-o",
                            os.path.join(out, p + ".spv"), os.path.join(work, p)], check=True)
    finally:
        shutil.rmtree(work)


def instructions(bench, family, programs):
    text = subprocess.run([bench, "--family", family, "--programs", programs], check=True, capture_output=True,
                          text=True).stdout
    counts = {}
    for line in text.splitlines():
        m = re.match(r"(\D+?)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)", line)
        if m: counts[m.group(1).strip()] = int(m.group(8))  # VALU
    return counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--family", default="navi22")
    parser.add_argument("--program", help="only the pieces of this program (e.g. \"cell pass\")")
    parser.add_argument("--glslc", default=shutil.which("glslc") or "glslc")
    args = parser.parse_args()
    bench = os.path.join(args.build_dir, "penumbra_compiled_programs_bench")
    scratch = tempfile.mkdtemp(prefix="cost-variants-")
    cache = {}
    def count(edits, program):
        key = repr(edits)
        if key not in cache:
            out = os.path.join(scratch, str(len(cache)))
            build(edits, out, args.glslc)
            cache[key] = instructions(bench, args.family, out)
        return cache[key][program]
    try:
        print(f"vector (VALU) instructions per execution of each piece, RADV {args.family} "
              f"(difference / copies; copies from {CALIBRATION} added instructions)")
        for name, program, base, variant, calibration, whole in PIECES:
            if args.program and program != args.program: continue
            b = count(base, program)
            v = count(base + variant, program)
            cb = (count(base + calibration, program) - b) / CALIBRATION
            cv = (count(base + variant + calibration, program) - v) / CALIBRATION
            if whole is None or abs(cb - cv) < 0.01 or cv == 0:
                per = (b - v) / cb
            else:
                # The copies changed: each count less what lies outside the copies, per copy.
                o = count(base + whole, program)
                per = (b - o) / cb - (v - o) / cv
            loop = ""
            if name in INNER_LOOPS:
                inside, var, iterations = INNER_LOOPS[name]
                edit = [("cell.rgen", inside, inside + "        " + chain(var) + "\n")]
                unrolled = (count(base + edit, program) - b) / CALIBRATION / cb
                # A chain on a value the first iteration knows folds away there:
                # more than one copy is the loop unrolled whole.
                if unrolled > 1.5: unrolled = 6
                per *= iterations / unrolled
                loop = f", its loop {unrolled:.0f} cop{'y' if unrolled == 1 else 'ies'} for {iterations} iterations"
            print(f"{name:70s} {per:7.1f}   (base {b}, without {v}, copies {cb:.2f} / {cv:.2f}{loop})")
        branch, no_loop, calibration, iterations = EMPTY_CELL
        if args.program and args.program != "cell pass": return
        b = count([], "cell pass")
        v = count(branch, "cell pass")
        body = b - count(no_loop, "cell pass")
        # The calibration adds one more instruction (the loop counter's share) per copy: whole copies.
        copies = max(1, round((count(calibration, "cell pass") - b) / (CALIBRATION + 1)))
        per = (b - v) + body * (iterations / copies - 1)
        print(f"{'cell pass: a cell proven empty (its stores of 0, the zero maxima)':70s} {per:7.1f}   "
              f"(base {b}, without the branch {v}, store loop {body} a copy, copies {copies} for {iterations})")
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
