"""Which process of a run this is, and its share of the node's cores: from
the command line, an MPI launcher, or a SLURM array task."""
from __future__ import annotations

import os
import sys
from dataclasses import dataclass
from typing import Any, Mapping

from ..errors import ArgumentError

# Environment variables by which an MPI launcher announces its processes.
MPI_LAUNCHER_VARIABLES = ("OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "PMIX_RANK")


def process_identity(rank: int | None, size: int | None,
                     environ: Mapping[str, str] = os.environ) -> tuple[int, int, bool]:
    """``(rank, size, use_mpi)`` of this process: from the command line when
    given, else from an MPI launcher, else from a SLURM array task, else
    ``(0, 1)``."""
    if rank is not None:
        if size is None or not 0 <= rank < size:
            raise ArgumentError(f"{{rank}} {rank} needs {{processes}} N with 0 <= rank < N", "rank", "processes")
        return rank, size, False
    if size is not None:
        if size < 1:
            raise ArgumentError(f"{{processes}} {size} must be at least 1", "processes")
        return 0, 1, False
    if any(name in environ for name in MPI_LAUNCHER_VARIABLES):
        return 0, 1, True
    if "SLURM_ARRAY_TASK_ID" in environ:
        try:
            task, first, step, count = (int(environ.get(f"SLURM_ARRAY_TASK_{name}", default)) for name, default in
                                        (("ID", 0), ("MIN", 0), ("STEP", 1), ("COUNT", -1)))
        except ValueError:
            raise ValueError("SLURM_ARRAY_TASK_ID, _MIN, _STEP and _COUNT must be integers") from None
        if count < 1:
            raise ValueError("SLURM_ARRAY_TASK_ID is set but SLURM_ARRAY_TASK_COUNT is not")
        last = first + (count - 1) * step
        rank, between = divmod(task - first, step) if step > 0 else (-1, 0)
        if between or not 0 <= rank < count or int(environ.get("SLURM_ARRAY_TASK_MAX", last)) != last:
            # Tasks of another shape of array would leave some slabs to no task.
            raise ValueError(f"SLURM_ARRAY_TASK_ID {task} is not one of {count} tasks {first}, {first + step}, "
                             f"... {last} (_MIN, _STEP, _COUNT, _MAX): slabs are shared by an array of "
                             f"one range, such as --array=0-{count - 1}")
        return rank, count, False
    return 0, 1, False


def thread_share(processes_on_node: int) -> int:
    """This process's share of the node's cores, within its CPU affinity."""
    usable = len(os.sched_getaffinity(0))
    return max(1, min(usable, (os.cpu_count() or usable) // max(processes_on_node, 1)))


@dataclass
class Process:
    """This process in its run: ``rank`` of ``size``, and the MPI
    communicator when an MPI launcher started it."""

    rank: int
    size: int
    comm: Any = None
    # the SLURM array job the process is a task of, if it is
    array_job: str | None = None

    def abort_others(self, message: str) -> None:
        """Under MPI, a failed rank stops the whole run instead of leaving
        the others waiting at a barrier."""
        if self.comm is not None and self.size > 1:
            print(f"fdk_angle: error on rank {self.rank}: {message}", file=sys.stderr, flush=True)
            self.comm.Abort(2)

    def barrier(self) -> None:
        if self.comm is not None:
            self.comm.Barrier()


def join_run(given_rank: int | None, given_size: int | None) -> Process:
    """This process, its rank and size found as :func:`process_identity`
    says, and ``OMP_NUM_THREADS`` set to its share of the node (before the
    library and its OpenMP runtime are loaded) unless the user set it."""
    rank, size, use_mpi = process_identity(given_rank, given_size)
    comm, node_size = None, 1
    if use_mpi:
        try:
            from mpi4py import MPI
        except ImportError:
            raise ArgumentError("started by an MPI launcher, but mpi4py is missing (Debian: python3-mpi4py); "
                                "without MPI, give {rank} and {processes}", "rank", "processes") from None
        comm = MPI.COMM_WORLD
        rank, size = comm.Get_rank(), comm.Get_size()
        node_size = comm.Split_type(MPI.COMM_TYPE_SHARED).Get_size()
    os.environ.setdefault("OMP_NUM_THREADS", str(thread_share(node_size)))
    array_job = os.environ.get("SLURM_ARRAY_JOB_ID", "")
    from_array = comm is None and (given_rank, given_size) == (None, None) and "SLURM_ARRAY_TASK_ID" in os.environ
    return Process(rank, size, comm, array_job if from_array and array_job.isdigit() else None)
