/* The model of the ring: one step per numbered site of QueueRing.hpp; change
 * both together (CONTRIBUTING.md). */
/*
 * The ring of ConcurrentLinkedQueue (keel/collections/internal/QueueRing.hpp)
 * as a Promela model, checked exhaustively by spin. tools/run-model runs it;
 * tests/model/README.md has the configurations and their numbers.
 *
 * One Promela step per atomic access of the code: a load, or a CAS as one
 * atomic step. Each carries the number of its KEEL_QUEUE_STEP(n) as the
 * comment "site n" (tools/check-model-sites keeps the two in step). A load
 * whose value decides a branch is written as one guarded d_step per
 * outcome, so that the branch costs no step of its own, and what a thread
 * does between two accesses rides on the step before it. Stores to a node
 * that is not shared yet have no site: they happen with the claim (17).
 *
 * Nodes are numbers: 0 is the sentinel S, 1..NN the pushed nodes, each
 * pushed once (no node storage is reused: touching a freed node is an error
 * already). S's two links live in prv[0] (S.prev) and nxt[0] (S.next), so
 * prevOf(n) is prv[n]. A node's value is its number.
 *
 * Reclamation is the rule of EpochReclaimer.hpp at its most eager: a node
 * that a pass (12), (19) or (31) retires is freed the moment the last region
 * that was open at its retirement ends. Every access to a node asserts that
 * it is not freed; a plain read of a node (its value, isSentinel) is checked
 * with the access next to it, or in a step of its own when there is none. A
 * region opens with the first access of its operation, not before, and ends
 * with the last one or in a step of its own after it.
 *
 * Properties, all assertions (no never claim):
 *   - no access to a freed node, no node retired twice;
 *   - the take is a CAS, so each element is taken at most once (the NAIVE
 *     ring asserts it at its removing CAS);
 *   - an Offer takes the oldest element present: at its take, every node
 *     claimed before it is taken (so each pusher's order holds for every
 *     taker);
 *   - Offer and IsEmpty report empty only if no element was present at some
 *     moment of the call (ghost: the count of claimed, untaken elements, and
 *     a flag per call, set whenever that count is 0);
 *   - a walk gives elements in claim order (so each at most once, each
 *     pusher's in order), gives one only when every node between it and the
 *     one given before is taken, and at its end every element claimed before
 *     its first access and after the last one it gave is taken;
 *   - a Remove(x) that takes nothing ends with x taken, or had x claimed
 *     after its first access;
 *   - the push sequence numbers grow in claim order: whenever one is fixed
 *     (at the claim behind a node, or later by seqOf or Offer's take), it
 *     is above every number fixed for an older node and below every one
 *     fixed for a newer node; a number that Offer's take counted on from a
 *     node before it equals the one fixed meanwhile, if any; and the walks' properties above hold
 *     through any revocation of the walker's reservation while it is parked
 *     (the restart from the front skips by those numbers);
 *   - once every process is done (checked by a process of its own, Final):
 *     S.prev leads back along prev links to a first node whose prev is S; on
 *     the way each node's next names the node whose prev names it, and the
 *     newest node's next is S; S.next names the first node, which is not
 *     taken (the ring empty: S.next is S or the node taken last); every
 *     element is taken or reachable from S.next; and every node is either
 *     retired (and freed) or reachable from S.next (what the queue's
 *     destructor frees), never both.
 * Lock-freedom: pan -DNP -l. Every process does a bounded amount of work, so
 * a lock-free ring has no infinite run at all: any cycle in the state graph
 * is a livelock, or a thread that waits for one that stands still. So no
 * state is a progress state, and spin reports every cycle. A progress label
 * on the successful CASes would only hide cycles (no CAS here can undo
 * another: a node is claimed once, S.next only moves forward, prev only goes
 * to S, next only leaves S, a flag only goes up, so no cycle can hold one
 * anyway), and weak fairness (-f) would hide a wait for a thread that is
 * never scheduled, which lock-freedom has to survive.
 *
 * Processes: two pushers (distinct values, each pusher's in increasing
 * order; with CHAIN_A the first pushes all its values as one chain, by one
 * tail claim, and the claim order of the ghosts gives them consecutive
 * places, so the order checks above also check that a chain comes out
 * contiguous and in order); two takers (Offers; the second asks IsEmpty first); a walker (an
 * iterator walk, HasNext then Next until HasNext is false, each a call: its
 * reservation is active inside a call and parked between calls); a remover
 * (Remove(REMOVE_X), then an iterator walk whose Remove() takes the first
 * element it gets; its reservation is never revoked, so it stays active);
 * with HOT, a push may start hot, as a pusher that lost a claim lately does
 * (the code counts that per thread; the model lets every push choose): it
 * reads S.prev by a CAS that cannot succeed (48) and claims without a number;
 * any push that lost its claim claims again without one; with REVOKES, a revoker: the reclaimer's scan, which revokes the walker's
 * parked reservation (one atomic step: the CAS on its slot) up to REVOKES
 * times, at any moment, since safety may not depend on when.
 *
 * The code keeps the taken flag and the push sequence number in one word;
 * the model keeps them apart (tkn, sq). A CAS of the number that fails
 * because the flag changed only tries again with the same value, so the
 * model leaves that retry out. Configurations whose processes give no
 * element of a walk (SEQS 0) leave the numbers out altogether: no other step
 * reads them. A walk calls Next
 * only after HasNext found an element, so its Next never fails unpromised.
 * How many of each take part is the configuration, below.
 *
 * Variants that must fail (the table is in tests/model/README.md):
 *   NAIVE            the ring without any repair (pushers and takers only)
 *   NO_HELP_LINK     walkBack does not link x.next (10)
 *   NO_STALE_RETRY   passFrontTo gives up after a failed pass (19)
 *   NO_PASS_HELP     passFront does nothing
 *   NO_FIRST_UNLINK  Offer does not unlink the node it took when it is first
 *   NO_HANDOFF       Offer does not read its successor's flag after its swing
 *   NO_FRONT_CHECK   unlink does not check that S.next names the node (27)
 *   RETIRE_AT_TAKE   a node is retired by its take instead of by its pass
 *   NO_PROMISE       a failed Next always puts the cursor back on S
 *   NO_SEQ_RAISE     an unlinker of the last node does not raise lastSeq_ (35, 36)
 *   TAKE_FIX_EARLY   Offer reads lastSeq_ (21) for its take's fix once, before its walk
 *   TAKE_FIX_IN_CHAIN Offer's take fixes lastSeq_ + 1 (21) for a node inside a chain too
 *   TAKE_COUNT_SHORT Offer's take of a node behind a node fixes a count one short
 *   NO_RESUME_CHECK  a resume goes on from the cursor after a revocation
 *   NO_SKIP          the restart after a revocation skips nothing
 *   REVOKE_ACTIVE    the scan revokes the reservation inside a call too
 *   CHAIN_LATE_PREV  a chain's first prev is set after its claim
 *   CHAIN_LATE_INNER a chain's inner links are set after its claim
 *   NO_SUCC_NUMBER   an unlinker does not number its successor first (47, 45)
 *   UNNUMBERED_NO_SUCC the same, where only hot pushes leave nodes unnumbered
 *   LATE_NUMBER      a push claimed without a number stores it after its claim,
 *                    as a plain store of the state word (flag down)
 */

#define S    0
#define NIL  255            /* nullptr */

/* Configurations. All six processes together, with two pushes each, are
 * far beyond an exhaustive search (each load is a step, and spin cannot see
 * that two loads commute), so a configuration puts some of them together:
 * -D<name> picks one of those below (tools/run-model runs the CI ones in
 * turn). Without a name, each knob is its -D value or its default. */
#if defined(CI_CHAIN)         /* a chain of two against a pusher of two, one taker of two */
#define CHAIN_A 1
#define HOT 2
#define PUSHES_A 2
#define PUSHES_B 2
#define OFFERS_A 2
#define OFFERS_B 0
#define ISEMPTY 0
#define WALKER 0
#define REMOVE_X 0
#define ITER_REMOVE 0
#elif defined(CI_CHAIN_WALK)  /* a chain of two, a taker, a walker revoked once */
#define CHAIN_A 1
#define PUSHES_A 2
#define PUSHES_B 0
#define OFFERS_A 1
#define OFFERS_B 0
#define ISEMPTY 0
#define WALKER 1
#define REMOVE_X 0
#define ITER_REMOVE 0
#define REVOKES 1
#elif defined(CI_CHAIN_TAKERS) /* a chain of two behind S, two takers of one */
#define CHAIN_A 1
#define PUSHES_A 2
#define PUSHES_B 0
#define OFFERS_A 1
#define OFFERS_B 1
#define ISEMPTY 0
#define WALKER 0
#define REMOVE_X 0
#define ITER_REMOVE 0
#elif defined(CI_HOT_TAKERS)  /* a pusher of two that may start hot, two takers of one */
#define HOT 1
#define PUSHES_A 2
#define PUSHES_B 0
#define OFFERS_A 1
#define OFFERS_B 1
#define ISEMPTY 0
#define WALKER 0
#define REMOVE_X 0
#define ITER_REMOVE 0
#elif defined(CI_PUSHES)        /* two pushers of two, one taker of two */
#define HOT 2
#define PUSHES_A 2
#define PUSHES_B 2
#define OFFERS_A 2
#define OFFERS_B 0
#define ISEMPTY 0
#define WALKER 0
#define REMOVE_X 0
#define ITER_REMOVE 0
#elif defined(CI_EMPTY)       /* pushers, an Offer and an IsEmpty */
#define SEQS 0
#define PUSHES_A 2
#define PUSHES_B 1
#define OFFERS_A 1
#define OFFERS_B 0
#define ISEMPTY 1
#define WALKER 0
#define REMOVE_X 0
#define ITER_REMOVE 0
#elif defined(CI_TAKERS)      /* two takers race, the second asks IsEmpty first */
#define SEQS 0
#define PUSHES_A 1
#define PUSHES_B 1
#define OFFERS_A 1
#define OFFERS_B 1
#define ISEMPTY 1
#define WALKER 0
#define REMOVE_X 0
#define ITER_REMOVE 0
#elif defined(CI_THREE)       /* two takers over three nodes */
#define SEQS 0
#define PUSHES_A 3
#define PUSHES_B 0
#define OFFERS_A 1
#define OFFERS_B 1
#define ISEMPTY 0
#define WALKER 0
#define REMOVE_X 0
#define ITER_REMOVE 0
#elif defined(CI_WALK)        /* a walk while nodes come and go */
#define HOT 0
#define PUSHES_A 2
#define PUSHES_B 0
#define OFFERS_A 2
#define OFFERS_B 0
#define ISEMPTY 0
#define WALKER 1
#define REMOVE_X 0
#define ITER_REMOVE 0
#elif defined(CI_REVOKE)      /* a walk revoked while parked, nodes taken and pushed */
#define HOT 1
#define PUSHES_A 2
#define PUSHES_B 0
#define OFFERS_A 1
#define OFFERS_B 0
#define ISEMPTY 0
#define WALKER 1
#define REMOVE_X 0
#define ITER_REMOVE 0
#define REVOKES 1
#elif defined(CI_REMOVE)      /* Remove(x) and an iterator's Remove() against a taker */
#define SEQS 0
#define PUSHES_A 2
#define PUSHES_B 0
#define OFFERS_A 1
#define OFFERS_B 0
#define ISEMPTY 0
#define WALKER 0
#define REMOVE_X 2
#define ITER_REMOVE 1
#elif defined(CI_PROMISE)     /* a walk while Remove(x) takes what it promised */
#define HOT 0
#define PUSHES_A 2
#define PUSHES_B 0
#define OFFERS_A 0
#define OFFERS_B 0
#define ISEMPTY 0
#define WALKER 1
#define REMOVE_X 2
#define ITER_REMOVE 0
#elif defined(SOAK)           /* two pushers of two, two takers of one */
#define PUSHES_A 2
#define PUSHES_B 2
#define OFFERS_A 1
#define OFFERS_B 1
#define ISEMPTY 0
#define WALKER 0
#define REMOVE_X 0
#define ITER_REMOVE 0
#endif

#ifndef PUSHES_A
#define PUSHES_A 2          /* pushes of the first pusher, values 1.. */
#endif
#ifndef PUSHES_B
#define PUSHES_B 2          /* of the second one, the values after */
#endif
#ifndef OFFERS_A
#define OFFERS_A 1          /* Offers of the first taker */
#endif
#ifndef OFFERS_B
#define OFFERS_B 1          /* of the second one, after its IsEmpty */
#endif
#ifndef ISEMPTY
#define ISEMPTY 1           /* whether the second taker asks IsEmpty first */
#endif
#ifndef WALKER
#define WALKER 1            /* whether the walker runs */
#endif
#ifndef REMOVE_X
#define REMOVE_X 2          /* the remover's Remove(x); 0: none */
#endif
#ifndef ITER_REMOVE
#define ITER_REMOVE 1       /* whether the remover walks and calls Remove() */
#endif
#ifndef REVOKES
#define REVOKES 0           /* how often the walker's parked reservation may be revoked */
#endif
#ifdef TAKE_FIX_EARLY       /* its fault is in the numbers */
#undef SEQS
#define SEQS 1
#endif
#ifndef CHAIN_A
#define CHAIN_A 0           /* whether the first pusher pushes its nodes as one chain */
#endif
#ifndef SEQS
#define SEQS 1              /* whether the push sequence numbers are modelled */
#endif
#ifdef UNNUMBERED_NO_SUCC   /* the control: hot pushes without the unlinker's numbering */
#define NO_SUCC_NUMBER
#endif
/* A claim ends what unnum says about the push (the control needs it later). */
#ifdef LATE_NUMBER
#define UNNUM_DONE skip
#else
#define UNNUM_DONE unnum = false
#endif
#ifndef HOT
#define HOT (3 * SEQS)      /* the pushers that may start hot (48), a mask: 1 the first, 2 the second */
#endif

#define NN (PUSHES_A + PUSHES_B)    /* masks are bytes: at most 7 */

#ifdef NAIVE
#undef WALKER
#define WALKER 0
#undef REMOVE_X
#define REMOVE_X 0
#undef ITER_REMOVE
#define ITER_REMOVE 0
#undef ISEMPTY
#define ISEMPTY 0
#endif

#define REMOVER (REMOVE_X != 0 || ITER_REMOVE)
#define NPROC (4 + WALKER + REMOVER)

/* The ring. */
byte prv[NN + 1];           /* prv[0] is S.prev */
byte nxt[NN + 1];           /* nxt[0] is S.next */
bool tkn[NN + 1];           /* the taken flags */

#define SPREV prv[0]
#define SNEXT nxt[0]

/* The push sequence numbers (0: not fixed yet) and lastSeq_. */
byte sq[NN + 1];
byte lastSq;

/* The iterator's reservation: parked between calls (the bits of parkedM),
 * revoked while parked (revokedM). */
byte parkedM, revokedM;

/* Reclamation: one bit per region slot (a thread's regions; an iterator's
 * reservation); the open regions; for each retired node, the regions open
 * at its retirement that have not ended yet. */
byte openR;
byte hold[NN + 1];
bool retired[NN + 1];

#define FREED(n) (retired[n] && hold[n] == 0)
#define OK(n)    assert((n) == S || !FREED(n))

/* Ghosts: the claim order (seq[S] is 0), the elements present, the Offers
 * and IsEmpty calls in flight (watch) and those of them that have seen no
 * element present (sawEmpty), the processes done. */
byte seq[NN + 1];
byte nclaim, present;
byte watch, sawEmpty;
byte ndone;
byte tookM;                 /* the nodes taken so far, one bit each */

byte gi, gj, gk;            /* scratch of one atomic step, 0 between steps */

#define BIT(n) (1 << (n))

inline retire(n) {
  assert(!retired[n]);
  retired[n] = true;
  hold[n] = openR
}

#ifndef RETIRE_AT_TAKE
#define RETIRE_PASS(n) retire(n)
#else
#define RETIRE_PASS(n) skip
#endif

inline regionEnd(b) {
  openR = openR & ~(b);
  gi = 1;
  do
  :: gi <= NN -> hold[gi] = hold[gi] & ~(b); gi++
  :: else -> break
  od;
  gi = 0
}

inline claimed(n) {
  nclaim++;
  seq[n] = nclaim;
  present++
}

/* A take of n; by an Offer when fifo. */
inline tookGhost(n, fifo) {
  assert(!(tookM & BIT(n)));
  tookM = tookM | BIT(n);
  present--;
  if
  :: present == 0 -> sawEmpty = sawEmpty | watch
  :: else
  fi;
  if
  :: fifo ->
     gi = 1;
     do
     :: gi <= NN -> assert(seq[gi] == 0 || seq[gi] >= seq[n] || tkn[gi]); gi++
     :: else -> break
     od;
     gi = 0
  :: else
  fi
#ifdef RETIRE_AT_TAKE
  ; retire(n)
#endif
}

/* Folded into the first access of an operation: its region or reservation
 * begins (pend), a walk notes how many nodes were claimed (snap), an Offer or
 * IsEmpty is invoked (pendW). */
#define ENTER \
  openR = openR | pend; pend = 0; \
  if :: snap -> ss = nclaim; snap = false :: else fi

#define INVOKE \
  if \
  :: pendW -> \
     watch = watch | ME; \
     if :: present == 0 -> sawEmpty = sawEmpty | ME :: else -> sawEmpty = sawEmpty & ~ME fi; \
     pendW = false \
  :: else \
  fi

/* Every local of every function; a process leaves those it does not use at
 * 0, and spin resets dead ones. ME is the bit of the process's own regions. */
#define ME me
#define LOCALS \
  byte me; bool lastOp; byte pend; bool pendW, snap; \
  byte fx, faft; bool fin; \
  byte ws, up, us; \
  byte saft; bool sin; \
  byte pf, uf, ufaft; bool ufin; \
  byte last, seen, lfaft; bool lfin; \
  byte oc, osucc, res, osq, ofix; bool opassed, opurge; \
  byte ic; bool ie, ipassed; \
  byte rc, rl; bool took; \
  byte cur, gv, de, h, lg, ss; bool pr, nx, dead; \
  byte pv, uq, rq, tq, csq; bool skp; \
  byte sqc, sqd, ci; bool unnum

/* Once every process is done. */
inline finalCheck() {
  /* back from S.prev: gj is the node, gk the one after it */
  gj = SPREV; gk = S; gi = 0;
  do
  :: gj == S -> break
  :: else ->
     assert(nxt[gj] == gk);
     assert(!retired[gj]);
     gi++; assert(gi <= NN);
     gk = gj; gj = prv[gj]
  od;
  /* gk is the first node, or S */
  if
  :: gk != S -> assert(SNEXT == gk); assert(!tkn[gk])
  :: else -> assert(SNEXT == S || (tkn[SNEXT] && nxt[SNEXT] == S))
  fi;
  /* forward from S.next: gi collects what it reaches */
  gi = 0; gj = SNEXT; gk = 0;
  do
  :: gj == S -> break
  :: else -> gi = gi | BIT(gj); gk++; assert(gk <= NN); gj = nxt[gj]
  od;
  assert(nclaim == NN);
  gj = 1;
  do
  :: gj <= NN ->
     assert(tkn[gj] || (gi & BIT(gj)));
#ifndef NAIVE
     assert(retired[gj] != ((gi & BIT(gj)) != 0));
     assert(!retired[gj] || FREED(gj));
#endif
     gj++
  :: else -> break
  od;
  gi = 0; gj = 0; gk = 0
}

/* A process's last operation counts it done in its last step. */
#define DONE_IF_LAST \
  if \
  :: lastOp -> ndone++ \
  :: else \
  fi

/* The push sequence numbers grow in claim order: checked whenever one is
 * fixed, against every number fixed already. */
#define SEQ_CHECK(x, v) \
  gi = 1; \
  do \
  :: gi <= NN -> \
     assert(sq[gi] == 0 || gi == (x) || (seq[gi] < seq[x] -> sq[gi] < (v) : sq[gi] > (v))); gi++ \
  :: else -> break \
  od; \
  gi = 0

#ifndef NAIVE

/* seqOf: r is x's push sequence number, fixed here if it was not. A node
 * without one was claimed behind S or sits inside a chain claimed behind S:
 * the walk back over prev (sqc, sqd nodes back) reaches a numbered node, or
 * one whose prev is S; that one, if still without a number, was claimed
 * behind S (the unlinker of a node numbers its successor before its swing)
 * and takes lastSq + 1. */
inline fixSeq(x, v, r) {
  if
  :: d_step { sq[x] == 0 -> OK(x); sq[x] = v; r = v; SEQ_CHECK(x, v) }  /* site 45 */
  :: d_step { sq[x] != 0 -> OK(x); r = sq[x] }                        /* site 45 */
  fi
}

/* countSeq: the walk of seqOf, leaving x's number unfixed: x's number is
 * r, the base's, plus sqd, the distance back to it. Offer's take fixes it
 * with its flag (37). */
inline countSeq(x, r) {
  sqc = x; sqd = 0;
  do
  :: d_step { sq[sqc] != 0 -> OK(sqc); r = sq[sqc] } -> break        /* site 32 */
  :: d_step { sq[sqc] == 0 -> OK(sqc) }                              /* site 32 */
     if
     :: d_step { prv[sqc] != S -> OK(sqc); sqc = prv[sqc]; sqd++ }   /* site 44 */
     :: d_step { prv[sqc] == S -> OK(sqc) }                          /* site 44 */
        if
        :: d_step { sq[sqc] != 0 -> OK(sqc); r = sq[sqc] }           /* site 46 */
        :: d_step { sq[sqc] == 0 -> OK(sqc) }                        /* site 46 */
           d_step { r = lastSq + 1 }                                 /* site 33 */
           if
           :: d_step { sq[sqc] == 0 -> OK(sqc); sq[sqc] = r; SEQ_CHECK(sqc, r) }  /* site 34 */
           :: d_step { sq[sqc] != 0 -> OK(sqc); r = sq[sqc] }        /* site 34 */
           fi
        fi;
        break
     fi
  od
}

inline seqOf(x, r) {
  countSeq(x, r);
  if
  :: sqd != 0 -> sqc = r + sqd; sqd = 0; fixSeq(x, sqc, r)
  :: else
  fi;
  sqc = 0; sqd = 0
}

/* raiseLastSeq: lastSq = max(lastSq, v). */
inline raiseLast(v) {
  d_step { rq = lastSq }                                             /* site 35 */
  do
  :: rq >= v -> break
  :: rq < v ->
     if
     :: d_step { lastSq == rq -> lastSq = v } -> break               /* site 36 */
     :: d_step { lastSq != rq -> rq = lastSq }                       /* site 36 */
     fi
  od;
  rq = 0
}

/* walkBack: x.next was S and S.prev was ws, neither x nor S. */
inline walkBack(x, rin, raft) {
  do
#ifndef NO_HELP_LINK
  :: d_step { prv[ws] == x -> OK(ws) }                  /* site 9 */
     if
     :: d_step { nxt[x] == S -> OK(x); nxt[x] = ws; rin = true; raft = ws; ws = 0 }  /* site 10 */
     :: d_step { nxt[x] != S -> OK(x); rin = true; raft = ws; ws = 0 }  /* site 10 */
     fi;
     break
#else
  :: d_step { prv[ws] == x -> OK(ws); rin = true; raft = ws; ws = 0 } -> break  /* site 9 */
#endif
  :: d_step { prv[ws] == S -> OK(ws); rin = false; raft = ws; ws = 0 } -> break  /* site 9 */
  :: d_step { prv[ws] != x && prv[ws] != S -> OK(ws); ws = prv[ws] }             /* site 9 */
  od
}

/* locate: x is a node that S.next has named. */
inline locate(x, rin, raft) {
  if
  :: d_step { nxt[x] != S -> OK(x); raft = nxt[x] }                 /* site 5 */
     d_step { OK(raft); rin = (prv[raft] == x) }                     /* site 6 */
  :: d_step { nxt[x] == S -> OK(x) }                                 /* site 5 */
     if
     :: d_step { SPREV == x -> rin = true; raft = S }                /* site 7 */
     :: d_step { SPREV == S -> rin = false; raft = S }               /* site 7 */
     :: d_step { SPREV != x && SPREV != S -> ws = SPREV }            /* site 7 */
        walkBack(x, rin, raft);
        if
        :: !rin -> atomic { OK(x); if :: nxt[x] != S -> raft = nxt[x] :: else fi }  /* site 8 */
        :: else
        fi
     fi
  fi
}

/* passFront: x has left the ring and a was pushed right after it. */
inline passFront(x, a) {
#ifndef NO_PASS_HELP
  if
  :: SNEXT != x                                                      /* site 11 */
  :: else ->
     if
     :: d_step { SNEXT == x -> SNEXT = a; RETIRE_PASS(x) }  /* site 12 */
     :: else                                                         /* site 12 */
     fi
  fi
#else
  skip
#endif
}

/* findFirst: the first node in the ring; S when it is empty. (No caller uses
 * the node after it.) firstInChain is inlined here, its only caller. */
inline findFirst(r) {
  do
  :: atomic { SNEXT == S -> ENTER; INVOKE }                          /* site 13 */
     if
     :: d_step { SPREV == S -> r = S } -> break                      /* site 3 */
     :: d_step { SPREV != S -> r = SPREV }                           /* site 3 */
        do
        :: d_step { prv[r] == S -> OK(r) } -> break                  /* site 4 */
        :: d_step { prv[r] != S -> OK(r); r = prv[r] }               /* site 4 */
        od;
        if
        :: d_step { SNEXT == S -> SNEXT = r }   /* site 14 */
        :: else                                                      /* site 14 */
        fi
     fi
  :: atomic { SNEXT != S -> ENTER; INVOKE; fx = SNEXT }              /* site 13 */
     locate(fx, fin, faft);
     if
     :: fin -> r = fx; break
     :: !fin && faft == S -> r = S; break
     :: else -> passFront(fx, faft)
     fi
  od
}

/* unlink (removeNode; the link argument is always null here): r is the
 * node after t when this call's swing unlinked t, NIL otherwise. */
inline unlink(t, r) {
  if
  :: d_step { !tkn[t] -> OK(t); r = NIL }                            /* site 2 */
  :: d_step { tkn[t] -> OK(t) }                                      /* site 2 */
     if
     :: d_step { prv[t] != S -> OK(t); up = prv[t] }                 /* site 26 */
        d_step { OK(up); up = 0; r = NIL }    /* pred->isSentinel, a plain read */
     :: d_step { prv[t] == S -> OK(t) }                              /* site 26 */
        if
#ifndef NO_FRONT_CHECK
        :: d_step { SNEXT != t -> r = NIL }                          /* site 27 */
        :: SNEXT == t ->                                             /* site 27 */
#else
        :: true ->
#endif
           d_step { OK(t); us = nxt[t] }                             /* site 28 */
           if
           :: d_step { prv[us] != t -> OK(us); us = 0; r = NIL }     /* site 29 */
           :: d_step { prv[us] == t -> OK(us) }                      /* site 29 */
#if SEQS
              if
              :: us == S ->
                 seqOf(t, uq);
#ifndef NO_SEQ_RAISE
                 raiseLast(uq);
#endif
                 uq = 0
#ifndef NO_SUCC_NUMBER
              :: us != S ->
                 if
                 :: d_step { sq[us] != 0 -> OK(us) }                 /* site 47 */
                 :: d_step { sq[us] == 0 -> OK(us) }                 /* site 47 */
                    seqOf(t, uq);
                    rq = uq + 1;
                    fixSeq(us, rq, uq);
                    rq = 0; uq = 0
                 fi
#endif
              :: else
              fi;
#endif
              if
              :: d_step { us == S && SPREV == t -> SPREV = S; r = S }  /* site 30 */
              :: d_step { us != S && prv[us] == t -> OK(us); prv[us] = S; r = us; us = 0 };  /* site 30 */
                 if
                 :: d_step { SNEXT == t -> SNEXT = r; RETIRE_PASS(t) }  /* site 31 */
                 :: else                                             /* site 31 */
                 fi
              :: d_step { prv[us] != t -> OK(us); us = 0; r = NIL }  /* site 30 */
              fi
           fi
        fi
     fi
  fi
}

/* unlinkFirst: x is taken and was the first node in the ring. */
inline unlinkFirst(x) {
  do
  :: unlink(x, uf);
     if
     :: uf != NIL -> break
     :: else ->
        locate(x, ufin, ufaft);
        if
        :: !ufin && ufaft != S -> passFront(x, ufaft); break
        :: !ufin && ufaft == S -> break
        :: else
        fi
     fi
  od
}

/* purgeFront: the limits its callers pass (kPurgeSlack and more) are beyond
 * the nodes of this model, so it has none. The caller's region covers it. */
inline purgeFront() {
  do
  :: findFirst(pf);
     if
     :: pf == S -> break
     :: d_step { pf != S && !tkn[pf] -> OK(pf) } -> break            /* site 2 */
     :: d_step { pf != S && tkn[pf] -> OK(pf) }                      /* site 2 */
        unlinkFirst(pf)
     fi
  od
}

/* step: the node after p in push order; S when a walk ends at p. ud: the
 * caller asks for *deadEnd (the iterator). r may be p itself. stepNode is
 * step for a p that is not S, which is all that Offer, IsEmpty and the
 * removals pass. */
inline stepNode(p, ud, r) {
  if
  :: d_step { nxt[p] != S -> OK(p); r = nxt[p] }                     /* site 22 */
  :: d_step { nxt[p] == S -> OK(p) }                                 /* site 22 */
     if
     :: d_step { SPREV == p || SPREV == S -> r = S }                 /* site 23 */
     :: d_step { SPREV != p && SPREV != S -> ws = SPREV }            /* site 23 */
        walkBack(p, sin, saft);
        if
        :: sin -> r = saft
        :: else ->
           atomic { OK(p); r = nxt[p]; if :: r == S && ud -> dead = true :: else fi }  /* site 24 */
        fi
     fi
  fi
}

inline step(p, ud, r) {
  if
  :: p == S -> findFirst(r)
  :: else -> stepNode(p, ud, r)
  fi
}

/* passFrontTo: n was claimed behind S; seen is S.next as read before. */
inline passFrontTo(n) {
  do
  :: atomic { SNEXT == seen -> SNEXT = n; if :: seen != S -> RETIRE_PASS(seen) :: else fi }; break  /* site 19 */
  :: d_step { SNEXT != seen -> seen = SNEXT }                        /* site 19 */
#ifdef NO_STALE_RETRY
     break
#else
     if
     :: seen == n -> break
     :: else ->
        locate(n, lfin, lfaft);
        if
        :: !lfin -> break
        :: else
        fi
     fi
#endif
  od
}

inline push(n) {
#if HOT
  if
  :: atomic { ENTER; last = SPREV; seen = S }                        /* site 15 */
  :: (HOT & BIT(_pid)) ->
     atomic { ENTER; last = SPREV; seen = S; unnum = (last != S) }   /* site 48 */
  fi;
#else
  atomic { ENTER; last = SPREV; seen = S }                           /* site 15 */
#endif
  do
  :: d_step { last == S -> seen = SNEXT }                            /* site 16 */
     if
     :: d_step { SPREV == S -> prv[n] = S; SPREV = n; claimed(n); UNNUM_DONE }; break  /* site 17 */
     :: d_step { SPREV != S -> last = SPREV; unnum = SEQS }          /* site 17 */
     fi
#if SEQS
  :: last != S && !unnum ->
     seqOf(last, pv);
     if
     :: d_step { SPREV == last -> prv[n] = last; SPREV = n; claimed(n); sq[n] = pv + 1; SEQ_CHECK(n, sq[n]); pv = 0 }; break  /* site 17 */
     :: d_step { SPREV != last -> last = SPREV; pv = 0; unnum = true }  /* site 17 */
     fi
  /* without a number: seqOf, numberSuccessor and Offer's take fix it */
  :: d_step { last != S && unnum && SPREV == last -> prv[n] = last; SPREV = n; claimed(n); UNNUM_DONE }; break  /* site 17 */
  :: d_step { last != S && unnum && SPREV != last -> last = SPREV }  /* site 17 */
#else
  :: d_step { last != S && SPREV == last -> prv[n] = last; SPREV = n; claimed(n) }; break  /* site 17 */
  :: d_step { last != S && SPREV != last -> last = SPREV }           /* site 17 */
#endif
  od;
#ifdef LATE_NUMBER
  if
  :: last != S && unnum -> seqOf(last, pv); atomic { OK(n); sq[n] = pv + 1; tkn[n] = false; pv = 0; unnum = false }
  :: else -> unnum = false
  fi;
#endif
  if
  :: atomic { last != S && nxt[last] == S -> OK(last); nxt[last] = n; regionEnd(ME); DONE_IF_LAST; last = 0; seen = 0 }  /* site 18 */
  :: atomic { last != S && nxt[last] != S -> OK(last); regionEnd(ME); DONE_IF_LAST; last = 0; seen = 0 }  /* site 18 */
  :: last == S ->
     passFrontTo(n);
     atomic { regionEnd(ME); DONE_IF_LAST; last = 0; seen = 0 }
  fi
}

/* The inner links of the chain a..b, set before its claim: each node's prev
 * names the one before it, each next the one after it; b's next stays S. */
inline chainInner(a, b) {
  ci = a;
  do
  :: ci < b -> nxt[ci] = ci + 1; prv[ci + 1] = ci; ci++
  :: else -> break
  od;
  ci = 0
}

/* The claim of the chain a..b behind last: the ghosts' claim order gives its
 * nodes consecutive places; behind a node, their numbers count on from pv. */
inline chainClaimed(a, b) {
  ci = a;
  do
  :: ci <= b ->
     claimed(ci);
#if SEQS
     if
     :: last != S && !unnum -> sq[ci] = pv + 1 + ci - (a); SEQ_CHECK(ci, sq[ci])
     :: else
     fi;
#endif
     ci++
  :: else -> break
  od;
  ci = 0
}

#ifdef CHAIN_LATE_PREV
#define CHAIN_FIRST_PREV(a) skip
#else
#define CHAIN_FIRST_PREV(a) prv[a] = last
#endif

/* pushChain: the nodes a..b (a < b) in one tail claim (sites 40 to 43); the
 * front as read before the claim goes to passFrontTo, from a. */
inline pushChain(a, b) {
#ifndef CHAIN_LATE_INNER
  chainInner(a, b);
#endif
  atomic { ENTER; last = SPREV; seen = S }                           /* site 40 */
  do
  :: d_step { last == S -> seen = SNEXT }                            /* site 41 */
     if
     :: d_step { SPREV == S -> CHAIN_FIRST_PREV(a); SPREV = b; chainClaimed(a, b); unnum = false }; break  /* site 42 */
     :: d_step { SPREV != S -> last = SPREV; unnum = SEQS }          /* site 42 */
     fi
  :: last != S ->
#if SEQS
     if
     :: !unnum -> seqOf(last, pv)
     :: else
     fi;
#endif
     if
     :: d_step { SPREV == last -> CHAIN_FIRST_PREV(a); SPREV = b; chainClaimed(a, b); pv = 0; unnum = false }; break  /* site 42 */
     :: d_step { SPREV != last -> last = SPREV; pv = 0; unnum = SEQS }  /* site 42 */
     fi
  od;
#ifdef CHAIN_LATE_PREV
  atomic { prv[a] = last };
#endif
#ifdef CHAIN_LATE_INNER
  atomic { chainInner(a, b) };
#endif
  if
  :: atomic { last != S && nxt[last] == S -> OK(last); nxt[last] = a; regionEnd(ME); DONE_IF_LAST; last = 0; seen = 0 }  /* site 43 */
  :: atomic { last != S && nxt[last] != S -> OK(last); regionEnd(ME); DONE_IF_LAST; last = 0; seen = 0 }  /* site 43 */
  :: last == S ->
     passFrontTo(a);
     atomic { regionEnd(ME); DONE_IF_LAST; last = 0; seen = 0 }
  fi
}

/* offer: res is the node taken, NIL when it reports empty. Every way out
 * ends with OFFER_END in the step of the last access, or in a step of its
 * own. */
#define OFFER_END \
  regionEnd(ME); \
  assert(res != NIL || (sawEmpty & ME)); \
  watch = watch & ~ME; sawEmpty = sawEmpty & ~ME; \
  DONE_IF_LAST; \
  oc = 0; osucc = 0; opassed = false; opurge = false; res = 0; osq = 0; ofix = 0

/* Offer's take (37) fixes the number of a node that has none yet, to one
 * more than lastSeq_ as read (21) after the load (2) that found no number
 * (behind S), or to the count of countSeq: ofix the base's number, sqd the
 * distance back to it (behind a node; sqd is 0 behind S), which must equal
 * a number fixed meanwhile (every counter counts the same). A failure that
 * reads a number fixed meanwhile only tries again without the fix, so the
 * model leaves that retry out: the take keeps a number fixed before it. */
#ifdef TAKE_COUNT_SHORT
#define TAKE_COUNT (sqd != 0 -> ofix + sqd - 1 : ofix)  /* the control: a count one node short */
#else
#define TAKE_COUNT (ofix + sqd)
#endif
#if SEQS
#define TAKE_FIX(n) \
  if \
  :: ofix != 0 && sq[n] == 0 -> sq[n] = TAKE_COUNT; SEQ_CHECK(n, TAKE_COUNT) \
  :: ofix != 0 && sq[n] != 0 -> assert(sqd == 0 || sq[n] == TAKE_COUNT) \
  :: else \
  fi; \
  osq = 0; ofix = 0; sqc = 0; sqd = 0
#else
#define TAKE_FIX(n) skip
#endif

inline offer() {
#ifdef TAKE_FIX_EARLY
  /* the control: lastSeq_ read once, before the walk, for every take */
  d_step { ofix = lastSq + 1 }                                       /* site 21 */
#endif
  findFirst(oc);
  do
  :: oc == S -> opurge = opassed; break
  :: if
     :: d_step { oc != S && !tkn[oc] -> OK(oc); osq = sq[oc] }       /* site 2 */
        /* the element is copied here; the take (1) or (37) checks the node */
#if SEQS && !defined(TAKE_FIX_EARLY)
        /* takeSeq: behind S, lastSq + 1; behind a node, the count of
         * countSeq, which the take (37) fixes with its flag */
        if
        :: osq == 0 ->
           if
#ifndef TAKE_FIX_IN_CHAIN
           :: d_step { prv[oc] != S -> OK(oc) }                      /* site 38 */
              countSeq(oc, ofix)
           :: d_step { prv[oc] == S -> OK(oc) }                      /* site 38 */
#else
           :: true
#endif
              d_step { ofix = lastSq + 1 }                           /* site 21 */
           fi
        :: else
        fi;
#endif
#ifdef TAKE_FIX_EARLY
        if :: osq != 0 -> ofix = 0 :: else fi;
#endif
        /* a node with a number: the flag alone (1); without: the flag and
         * the number (37) */
        if
        :: atomic { osq != 0 && !tkn[oc] -> OK(oc); tkn[oc] = true; tookGhost(oc, true); res = oc; osq = 0 }  /* site 1 */
        :: atomic { osq == 0 && !tkn[oc] -> OK(oc); tkn[oc] = true; TAKE_FIX(oc); tookGhost(oc, true); res = oc }  /* site 37 */
        :: d_step { osq != 0 && tkn[oc] -> OK(oc); opassed = true; osq = 0 }  /* site 1 */
        :: d_step { osq == 0 && tkn[oc] -> OK(oc); opassed = true; ofix = 0; sqc = 0; sqd = 0 }  /* site 37 */
        fi;
        if
        :: atomic { res == oc && prv[oc] != S -> OK(oc); OFFER_END } -> break  /* site 20 */
        :: d_step { res == oc && prv[oc] == S -> OK(oc) }                      /* site 20 */
#ifndef NO_FIRST_UNLINK
           unlink(oc, osucc);
           if
           :: atomic { osucc == S -> OFFER_END } -> break
#ifndef NO_HANDOFF
           :: atomic { osucc != S && osucc != NIL && !tkn[osucc] -> OK(osucc); OFFER_END } -> break  /* site 2 */
           :: d_step { osucc != S && osucc != NIL && tkn[osucc] -> OK(osucc); opurge = true } -> break  /* site 2 */
#else
           :: atomic { osucc != S && osucc != NIL -> OFFER_END } -> break
#endif
           :: osucc == NIL -> opurge = true; break
           fi
#else
           atomic { OFFER_END }; break
#endif
        :: res != oc      /* the take was lost: go on past the node */
        fi
     :: d_step { oc != S && tkn[oc] -> OK(oc); opassed = true }      /* site 2 */
     fi;
     stepNode(oc, false, oc)
  od;
  if
  :: opurge -> purgeFront(); atomic { OFFER_END }
  :: !opurge && res == NIL -> atomic { OFFER_END }
  :: else
  fi
}

/* isEmpty: ie is the answer. Finding an element after kHelpAfter taken
 * nodes would purge them; that is out of reach here. */
inline isEmpty() {
  pend = ME;
  findFirst(ic);
  do
  :: ic == S -> ie = true; break
  :: d_step { ic != S && !tkn[ic] -> OK(ic); ie = false } -> break   /* site 2 */
  :: d_step { ic != S && tkn[ic] -> OK(ic); ipassed = true }         /* site 2 */
     stepNode(ic, false, ic)
  od;
  if
  :: ie && ipassed -> purgeFront()
  :: else
  fi;
  atomic { regionEnd(ME); ic = 0; ipassed = false };
  atomic {
    assert(!ie || (sawEmpty & ME));
    watch = watch & ~ME; sawEmpty = sawEmpty & ~ME;
    DONE_IF_LAST;
    ie = false
  }
}

/* Remove(x): takeWhere(== x, onlyFirst) and its walk. The walk's own look at
 * the flags of the front (for a purge after kHelpAfter taken nodes) is left
 * out: out of reach here, and the visit loads the same flag next. A Remove(x)
 * that takes nothing had x claimed after its first access, or taken by the
 * end. */
inline removeValue(x) {
  findFirst(rc);
  if
  :: rc == S
  :: rc != S ->
     if
     :: SPREV == S                                                   /* site 25 */
     :: d_step { SPREV != S -> rl = SPREV }                          /* site 25 */
        do
        :: rc == S -> break
        :: if
           :: d_step { rc != S && tkn[rc] -> OK(rc) }                /* site 2 */
           :: d_step { rc != S && !tkn[rc] -> OK(rc) }  /* site 2 */  /* then the value */
              if
              :: rc == x ->
                 if
                 :: atomic { !tkn[rc] -> OK(rc); tkn[rc] = true; tookGhost(rc, false); took = true } -> break  /* site 1 */
                 :: d_step { tkn[rc] -> OK(rc) }                     /* site 1 */
                 fi
              :: else
              fi
           fi;
           if
           :: rc == rl -> break
           :: else -> stepNode(rc, false, rc)
           fi
        od
     fi
  fi;
  if
  :: took -> purgeFront()
  :: else
  fi;
  atomic {
    assert(took || tkn[x] || seq[x] == 0 || seq[x] > ss);
    regionEnd(ME); DONE_IF_LAST; rc = 0; rl = 0; took = false; ss = 0
  }
}

#endif /* !NAIVE */

/* Region bits: the processes' own regions by pid (0-5), the reservations
 * of the walker's and the remover's iterators. */
#define WALKER_RESV  BIT(6)
#define REMOVER_RESV BIT(7)

/* The iterator: cursor cur (node_), gv (given_), de (deadEnd_), pr
 * (promised_); lg is the node given last, ss the claims before the walk. */

/* Next gives h: reading its value checks the node; the walk gives in claim
 * order, and only when every node between h and the one given last is
 * taken. Done in the step that found h not taken. */
#define GIVE \
  assert(seq[h] > seq[lg]); \
  gi = 1; \
  do \
  :: gi <= NN -> assert(!(seq[gi] > seq[lg] && seq[gi] < seq[h]) || tkn[gi]); gi++ \
  :: else -> break \
  od; \
  gi = 0; \
  cur = h; gv = h; lg = h; pr = false

/* ahead: h is the first node after the cursor that is not taken; S if none.
 * When nx (for Next), it gives h. */
inline ahead() {
  if
  :: cur == de -> h = S
  :: else ->
     h = cur;
     do
     :: step(h, true, h);
        if
        :: h != S && skp -> seqOf(h, tq)
        :: else
        fi;
        if
        :: h == S && dead ->
           /* the sentinel is never a dead end */
           if
           :: cur != S -> de = cur
           :: else
           fi;
           dead = false; break
        :: h == S && !dead -> break
        :: h != S && skp && tq <= csq -> tq = 0      /* given before a restart */
        :: atomic { h != S && !(skp && tq <= csq) && !tkn[h] -> OK(h); dead = false; tq = 0; if :: nx -> GIVE :: else fi } -> break  /* site 2 */
        :: d_step { h != S && !(skp && tq <= csq) && tkn[h] -> OK(h); dead = false; tq = 0 }  /* site 2 */
        fi
     od
  fi
}

/* The start and the end of an iterator's call: the walker's reservation is
 * active inside, parked between calls (the remover's is never revoked, so it
 * is left active). A resume that finds it revoked makes it active again at a
 * fresh epoch (it holds nothing retired before) and starts the walk again
 * from the front, skipping the nodes numbered csq or less. */
#define REVOCABLE(resv) ((resv) == WALKER_RESV)

#if REVOKES
inline callBegin(resv) {
  if
  :: REVOCABLE(resv) ->
     atomic {
       if
       :: revokedM & resv ->
          revokedM = revokedM & ~resv; openR = openR | resv
#ifndef NO_RESUME_CHECK
          ; cur = S; gv = NIL; de = NIL
#ifndef NO_SKIP
          ; skp = (csq != 0)
#endif
#endif
       :: else -> parkedM = parkedM & ~resv
       fi
     }
  :: else
  fi
}

inline callEnd(resv) {
  if
  :: REVOCABLE(resv) -> atomic { parkedM = parkedM | resv }
  :: else
  fi
}
#else
/* Nothing revokes: parking changes nothing, and costs no step. */
#define callBegin(resv) skip
#define callEnd(resv) skip
#endif

/* HasNext and, when it finds an element, Next, each a call: HasNext sets pr;
 * Next gives h or fails with h == S. The walk ends at the first HasNext that
 * finds nothing (goto walked). */
inline walkStep(resv) {
  do
  :: callBegin(resv);
     ahead();
     if
     :: !nx && h == S -> pr = false; goto walked
     :: !nx && h != S -> pr = true; h = 0; nx = true; callEnd(resv)
     :: nx && h == S ->
#ifndef NO_PROMISE
        if
        :: !pr -> cur = S; csq = 0; skp = false
        :: else
        fi;
#else
        cur = S; csq = 0; skp = false;
#endif
        pr = false; gv = NIL; nx = false; callEnd(resv); break
     :: nx && h != S ->
#if SEQS
        seqOf(h, csq);
#endif
        skp = false; h = 0; nx = false; callEnd(resv); break
     fi
  od
}

/* The iterator's Remove(): takes what the last Next() gave. */
inline iterRemove(myR) {
  if
  :: atomic { gv != NIL && !tkn[gv] -> OK(gv); tkn[gv] = true; tookGhost(gv, false); gv = NIL; pend = myR };  /* site 1 */
     purgeFront();
     atomic { regionEnd(myR) }
  :: d_step { gv != NIL && tkn[gv] -> OK(gv); gv = NIL }             /* site 1 */
  :: gv == NIL
  fi
}

inline iterBegin(resv) {
  cur = S; gv = NIL; de = NIL; pr = false; lg = S; csq = 0; skp = false;
  pend = resv; snap = true
}

/* The walk's end: its reservation ends; what was claimed before its first
 * access and after the last element it gave is taken. */
inline walkEnd(resv) {
  atomic {
    gj = 1;
    do
    :: gj <= NN ->
       assert(!(seq[gj] != 0 && seq[gj] <= ss && seq[gj] > seq[lg]) || tkn[gj]);
       gj++
    :: else -> break
    od;
    gj = 0;
    regionEnd(resv);
    parkedM = parkedM & ~(resv); revokedM = revokedM & ~(resv);
    DONE_IF_LAST;
    cur = 0; gv = 0; de = 0; pr = false; lg = 0; ss = 0; csq = 0; skp = false
  }
}

#ifdef NAIVE
/* The ring without any repair: no taken flags, no helping, no reclamation. */
inline push(n) {
  do
  :: d_step { last = SPREV }                                          /* site 15 */
     if
     :: d_step { SPREV == last -> prv[n] = last; SPREV = n; claimed(n) }; break  /* site 17 */
     :: else                                                          /* site 17 */
     fi
  od;
  if
  :: atomic { nxt[last] == S -> nxt[last] = n; DONE_IF_LAST; last = 0 }  /* site 18 */
  :: atomic { nxt[last] != S -> DONE_IF_LAST; last = 0 }               /* site 18 */
  fi
}

inline offer() {
  if
  :: atomic { SNEXT == S -> INVOKE; ie = true }                       /* site 13 */
  :: atomic { SNEXT != S -> INVOKE; oc = SNEXT }                      /* site 13 */
     d_step { us = nxt[oc] }                                          /* site 28 */
     d_step { up = prv[oc] }                                          /* site 26 */
     if
     :: atomic { prv[us] == oc -> prv[us] = up; assert(!tkn[oc]); tkn[oc] = true; tookGhost(oc, true) };  /* site 30 */
        d_step { us = nxt[oc] }                                       /* site 28 */
        if
        :: d_step { nxt[up] == oc -> nxt[up] = us }  /* site 31 */
        :: else                                                       /* site 31 */
        fi
     :: else                                                          /* site 30 */
     fi
  fi;
  atomic {
    assert(!ie || (sawEmpty & ME));
    watch = watch & ~ME; sawEmpty = sawEmpty & ~ME;
    DONE_IF_LAST;
    oc = 0; us = 0; up = 0; ie = false
  }
}
#endif


/* A process with nothing to do. */
inline idle() {
  atomic { lastOp = true; DONE_IF_LAST }
}

active [2] proctype Pusher() {
  LOCALS;
  byte n = (_pid == 0 -> 0 : PUSHES_A);
  byte top = (_pid == 0 -> PUSHES_A : NN);
  me = BIT(_pid);
  if
  :: n == top -> idle()
  :: else
  fi;
#if CHAIN_A
  if
  :: _pid == 0 && n < top ->
     d_step { pend = ME; lastOp = true }; pushChain(n + 1, top); n = top
  :: else
  fi;
#endif
  do
  :: d_step { n < top -> n++; pend = ME; lastOp = (n == top) } -> push(n)
  :: else -> break
  od;
  n = 0; top = 0; lastOp = false
}

active [2] proctype Taker() {
  LOCALS;
  byte k = (_pid == 2 -> OFFERS_A : OFFERS_B);
  me = BIT(_pid);
#if ISEMPTY
  if
  :: _pid == 3 -> pendW = true; lastOp = (k == 0); isEmpty()
  :: else
  fi;
#endif
  if
  :: k == 0 && !(ISEMPTY && _pid == 3) -> idle()
  :: else
  fi;
  do
  :: d_step { k > 0 -> k--; pend = ME; pendW = true; res = NIL; lastOp = (k == 0) } -> offer()
  :: else -> break
  od;
  lastOp = false
}

#if WALKER
active proctype Walker() {
  LOCALS;
  me = BIT(_pid);
  iterBegin(WALKER_RESV);
  do
  :: walkStep(WALKER_RESV)
  od;
walked:
  lastOp = true;
  walkEnd(WALKER_RESV);
  lastOp = false
}
#endif

#if REMOVER
active proctype Remover() {
  LOCALS;
  me = BIT(_pid);
#if REMOVE_X
  pend = ME; snap = true;
  lastOp = !ITER_REMOVE;
  removeValue(REMOVE_X);
#endif
#if ITER_REMOVE
  bool removed;
  iterBegin(REMOVER_RESV);
  do
  :: walkStep(REMOVER_RESV);
     if
     :: !removed && gv != NIL -> removed = true; iterRemove(ME)
     :: else
     fi
  od;
walked:
  lastOp = true;
  walkEnd(REMOVER_RESV);
  removed = false;
#endif
  lastOp = false
}
#endif

/* Once every process is done, the ring is checked. */
active proctype Final() {
  ndone == NPROC -> atomic { finalCheck() }
}

#if REVOKES && WALKER
/* The reclaimer's scan, revoking the walker's reservation while it is parked
 * (any time: the bound on how far it lags behind only decides when). */
active proctype Revoker() {
  byte k = REVOKES;
  do
#ifndef REVOKE_ACTIVE
  :: atomic { k > 0 && (parkedM & WALKER_RESV) ->
#else
  :: atomic { k > 0 && ((parkedM | openR) & WALKER_RESV) ->
#endif
       k--; parkedM = parkedM & ~WALKER_RESV; revokedM = revokedM | WALKER_RESV;
       regionEnd(WALKER_RESV) }
  :: break
  od
}
#endif
