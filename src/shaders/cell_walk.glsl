// The grid walk: visits the occupied cells of the 64^3 grid along a ray, front
// to back, and hands each one to the caller with the stretch of the ray inside
// it exactly as the cell intersection program would report it. It stands in for
// a trace call through the acceleration structure when no structure is built.
//
//     CellWalk walk = beginCellWalk(o, d, tMax);
//     float tEnter, tExit;
//     while (nextOccupiedCell(walk, tEnter, tExit)) { ... march [tEnter, tExit] ... }
//
// Exactness: the distance to every grid plane is computed from the same plane
// coordinate and the same reciprocal as rayBoxInterval computes a box's faces,
// so the walk's steps agree with the intervals of the boxes it visits. Where the
// ray crosses two or three planes at once (an edge or a corner), it steps one
// axis at a time; the cells in between touch the ray in a single point, which
// rayBoxInterval reports as a miss, so they add nothing, as under traversal.
#ifndef PENUMBRA_CELL_WALK_GLSL
#define PENUMBRA_CELL_WALK_GLSL

#ifdef USES_CELL_AABBS

const float GRID_HALF_WIDTH = 175.0;       // the grid spans [-175, 175] on each axis
const float NO_CROSSING = 3.0e38;          // an axis the ray runs parallel to is never crossed
const int WALK_STEP_LIMIT = 3 * CELL_GRID; // a straight line crosses at most 3 x 64 cells

struct CellWalk {
    vec3 o;
    vec3 d;
    vec3 inv;     // 1 / d, as rayBoxInterval computes it
    float tMax;   // the ray's maximum distance
    ivec3 cell;   // the cell visited next
    uint reportedCell; // index of the cell nextOccupiedCell returned last
    ivec3 step;   // -1, 0 or +1 per axis
    vec3 tNext;   // distance to the next plane crossed on each axis
    bool ended;
    int steps;
};

// Grid plane k (0..64) of any axis.
precise float gridPlane(int k) { return float(k) * CELL_SIZE - GRID_HALF_WIDTH; }

// Distance along the ray to grid plane k of one axis.
precise float gridPlaneDistance(CellWalk w, int axis, int k) { return w.inv[axis] * (gridPlane(k) - w.o[axis]); }

// The cell of one axis that the ray is in at distance tStart, from the plane
// distances themselves (not from a rounded position): the cell whose near plane
// lies at or before tStart and whose far plane lies beyond it. On an axis the
// ray runs parallel to, the cell whose slab holds the origin, half-open as
// rayBoxInterval's parallel slab: its lower plane at or below the origin, its
// upper plane above it (a position a rounding below a plane can floor into
// the cell above).
int startCellOnAxis(CellWalk w, int axis, float tStart) {
    precise float position = w.o[axis] + w.d[axis] * tStart;
    int k = clamp(int(floor((position + GRID_HALF_WIDTH) / CELL_SIZE)), 0, CELL_GRID - 1);
    if (w.step[axis] == 0) {
        while (k > 0 && gridPlane(k) > w.o[axis]) --k;
        while (k < CELL_GRID - 1 && gridPlane(k + 1) <= w.o[axis]) ++k;
    } else if (w.step[axis] > 0) {
        while (k > 0 && gridPlaneDistance(w, axis, k) > tStart) --k;
        while (k < CELL_GRID - 1 && gridPlaneDistance(w, axis, k + 1) <= tStart) ++k;
    } else if (w.step[axis] < 0) {
        while (k < CELL_GRID - 1 && gridPlaneDistance(w, axis, k + 1) > tStart) ++k;
        while (k > 0 && gridPlaneDistance(w, axis, k) <= tStart) --k;
    }
    return k;
}

CellWalk beginCellWalk(vec3 o, vec3 d, float tMax) {
    CellWalk w;
    w.o = o;
    w.d = d;
    precise vec3 inv = vec3(1.0) / d;
    w.inv = inv;
    w.tMax = tMax;
    w.steps = 0;
    w.reportedCell = 0u;
    w.cell = ivec3(0);
    w.step = ivec3(0);
    w.tNext = vec3(NO_CROSSING);

    // The grid's own box; its faces are grid planes 0 and 64.
    float entry;
    float exitDistance;
    w.ended = !rayBoxInterval(o, d, vec3(-GRID_HALF_WIDTH), vec3(GRID_HALF_WIDTH), entry, exitDistance) ||
              entry > tMax;
    if (w.ended) {
        return w;
    }
    for (int axis = 0; axis < 3; ++axis) {
        // Parallel by rayBoxInterval's rule (below the smallest normal float,
        // where 1 / d is infinite): such an axis is never crossed.
        w.step[axis] = abs(d[axis]) < SMALLEST_NORMAL ? 0 : (d[axis] > 0.0 ? 1 : -1);
        w.cell[axis] = startCellOnAxis(w, axis, entry);
        if (w.step[axis] != 0) {
            int farPlane = w.step[axis] > 0 ? w.cell[axis] + 1 : w.cell[axis];
            w.tNext[axis] = gridPlaneDistance(w, axis, farPlane);
        }
    }
    return w;
}

// Moves to the next cell: across the nearest plane, x before y before z where
// two are crossed at the same distance. Ends past tMax or outside the grid.
void advanceCellWalk(inout CellWalk w) {
    int axis = 0;
    if (w.tNext.y < w.tNext[axis]) axis = 1;
    if (w.tNext.z < w.tNext[axis]) axis = 2;
    float crossing = w.tNext[axis];
    // A cell that begins beyond tMax is never reported (its entry would be the
    // crossing); one that begins exactly at tMax adds nothing.
    if (crossing > w.tMax || w.step[axis] == 0) {
        w.ended = true;
        return;
    }
    w.cell[axis] += w.step[axis];
    if (w.cell[axis] < 0 || w.cell[axis] >= CELL_GRID) {
        w.ended = true;
        return;
    }
    int farPlane = w.step[axis] > 0 ? w.cell[axis] + 1 : w.cell[axis];
    w.tNext[axis] = gridPlaneDistance(w, axis, farPlane);
}

// The next occupied cell on the ray and the stretch [tEnter, tExit] inside it,
// computed as the cell intersection program computes it for a ray with t-min 0
// and the walk's tMax. False when no further cell is met.
bool nextOccupiedCell(inout CellWalk w, out float tEnter, out float tExit) {
    tEnter = 0.0;
    tExit = 0.0;
    while (!w.ended && w.steps < WALK_STEP_LIMIT) {
        COUNT_WORK_ITEMS(WORK_GRID_STEPS, 1);
        ++w.steps;
        uint cellIndex = uint(w.cell.x + CELL_GRID * w.cell.y + CELL_GRID * CELL_GRID * w.cell.z);
        advanceCellWalk(w);

        // An empty cell's box has no size: it is passed over without a test.
        CellAabb box = cellAabbs[cellIndex];
        if (box.minCorner.x == box.maxCorner.x) {
            continue;
        }
        float entry;
        float exitDistance;
        if (!rayBoxInterval(w.o, w.d, box.minCorner, box.maxCorner, entry, exitDistance)) {
            continue;
        }
        tEnter = max(entry, 0.0);
        tExit = min(exitDistance, w.tMax);
        // Traversal drops a reported distance beyond t-max.
        if (tEnter > w.tMax) {
            continue;
        }
        COUNT_WORK_ITEMS(WORK_OCCUPIED_CELLS, 1);
        w.reportedCell = cellIndex;
        return true;
    }
    return false;
}

#endif // USES_CELL_AABBS
#endif
