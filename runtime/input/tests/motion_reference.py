"""Reference orientation of a controller turned by body-frame rates.

Reads one sample a line: dt (s), then the three rates (rad/s) about the
controller's own axes. The controller starts lying flat with its axes on the
world's, and the first sample only sets that start (it turns nothing). Writes
one line a sample: the nine entries of the matrix whose columns are the world
axes seen in the controller's frame, row by row, then the three accumulated
turns. Uses scipy's Rotation, not the runtime's arithmetic.
"""
import sys

import numpy as np
from scipy.spatial.transform import Rotation

q = Rotation.identity()
turns = np.zeros(3)
for i, line in enumerate(sys.stdin):
    v = [float(x) for x in line.split()]
    dt, w = v[0], np.array(v[1:4])
    if i:
        q = q * Rotation.from_rotvec(w * dt)   # body rates compose on the right
    turns += w * dt / (2 * np.pi)
    world_in_body = q.inv().as_matrix()         # column j: world axis j in the controller's frame
    print(" ".join(f"{x:.12e}" for x in list(world_in_body.flatten()) + list(turns)))
