#pragma once

namespace ferrosim {

// Neither MPI nor the OpenMP runtime survives fork(): a child made from a process that has
// initialised MPI or run a sweep would hang or crash in its first sweep. Throws
// std::runtime_error in such a child, with advice, and does nothing anywhere else.
void refuse_forked_child();

// Called by the driver once its thread team has started, which the child of a later fork
// cannot use.
void note_thread_team_started();

}  // namespace ferrosim
