#!/usr/bin/env bash
# run_load.sh - build the echo load harnesses of ENet (enet_load.c) and of
# TarnVex (tarnvex_load.cpp), run the workload of WORKLOAD.md against both,
# one after the other for each client count, and print one table with the
# ratio ours/ENet, then the details of every run.
#
# Usage: bench/load/run_load.sh [N ...]          (default: 64 256 1000)
# Environment:
#   D=10              send phase seconds per client (whole number)
#   SETTLE=2          whole seconds between "every client process connected" and the send phase
#   PER_PROC=256      max clients per client process (processes = ceil(N/PER_PROC), at most 4)
#   PORT=47810        first UDP port (one port per run, 127.0.0.1 only)
#   UNSEQ=0           1: ENet's unreliable messages unsequenced instead of sequenced
#                     (TarnVex's unreliable mode is always unsequenced)
#   ENET_IDLE="sleep" ENet client idle waits to run: sleep and/or poll (TarnVex runs sleep only:
#                     it exposes no socket to poll; the table's ratios compare sleep with sleep)
#   TV_PPS=60         TarnVex: packets per second each side asks its peer to send at
#   TV_BPP=900        TarnVex: bytes per packet each side asks for (the library's maximum)
#   TV_CLIENT_PORT_BASE=20000  TarnVex: client id c binds UDP port BASE + c (below the
#                     ephemeral range); 0 binds port 0 as the workload says
#   WORK=<dir>        build/output directory (default: a new mktemp dir under /tmp)
# libenet-dev is installed with apt-get when pkg-config does not find it.
# Every process is started under timeout(1) and killed by pid on exit.
set -u

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
D="${D:-10}"
SETTLE="${SETTLE:-2}"
PER_PROC="${PER_PROC:-256}"
MAX_PROCS=4
PORT="${PORT:-47810}"
UNSEQ="${UNSEQ:-0}"
ENET_IDLE="${ENET_IDLE:-sleep}"
TV_PPS="${TV_PPS:-60}"
TV_BPP="${TV_BPP:-900}"
TV_CLIENT_PORT_BASE="${TV_CLIENT_PORT_BASE:-20000}"
if [ "$#" -gt 0 ]; then NS="$*"; else NS="64 256 1000"; fi
for v in D SETTLE PER_PROC PORT TV_PPS TV_BPP TV_CLIENT_PORT_BASE; do
    [[ "${!v}" =~ ^[0-9]+$ ]] || { echo "$v must be a whole number, got '${!v}'" >&2; exit 2; }
done
for N in $NS; do
    [[ "$N" =~ ^[0-9]+$ ]] && (( N >= 1 && N <= 4095 )) || { echo "N must be 1..4095, got '$N'" >&2; exit 2; }
done
for m in $ENET_IDLE; do
    [[ "$m" == sleep || "$m" == poll ]] || { echo "ENET_IDLE takes sleep and poll, got '$m'" >&2; exit 2; }
done
(( PER_PROC >= 1 )) || { echo "PER_PROC must be >= 1" >&2; exit 2; }
(( D >= 1 )) || { echo "D must be >= 1" >&2; exit 2; }
(( PORT >= 1024 && PORT <= 65000 )) || { echo "PORT must be 1024..65000" >&2; exit 2; }
WORK="${WORK:-$(mktemp -d /tmp/tarnvex_load.XXXXXX)}"
BUILD="$WORK/build"

PIDS=()
cleanup() {
    local p
    for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
    local i alive
    for i in $(seq 1 40); do          # up to 2 s for a clean exit
        alive=0
        for p in "${PIDS[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
        (( alive )) || break
        sleep 0.05
    done
    for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; done
    PIDS=()
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$WORK" || exit 1

# --- ENet from Debian's package, found with pkg-config -----------------------
if ! pkg-config --exists libenet 2>/dev/null; then
    echo "libenet not found with pkg-config: installing libenet-dev with apt-get" >&2
    if [ "$(id -u)" -ne 0 ]; then echo "need root for apt-get (or install libenet-dev and pkg-config)" >&2; exit 1; fi
    export DEBIAN_FRONTEND=noninteractive
    { apt-get update -qq && apt-get install -y -qq libenet-dev pkg-config; } >"$WORK/apt.log" 2>&1 \
        || { echo "apt-get failed, see $WORK/apt.log" >&2; exit 1; }
    pkg-config --exists libenet || { echo "libenet still not found" >&2; exit 1; }
fi
ENET_VERSION=$(pkg-config --modversion libenet)

# --- build both harnesses ------------------------------------------------------
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVEX_BUILD_TESTS=OFF -DTVEX_BUILD_EXAMPLES=OFF \
    >"$WORK/cmake.log" 2>&1 || { echo "cmake failed, see $WORK/cmake.log" >&2; exit 1; }
cmake --build "$BUILD" -j "$(nproc)" --target tarnvex_load enet_load >>"$WORK/cmake.log" 2>&1 \
    || { echo "build failed, see $WORK/cmake.log" >&2; exit 1; }
ENET_BIN="$BUILD/bench/load/enet_load"
TV_BIN="$BUILD/bench/load/tarnvex_load"
ulimit -n "$(ulimit -Hn)" 2>/dev/null

# kv FILE KEY: value of KEY=... on the *_RESULT line of FILE
kv() { sed -n 's/^[A-Z]*_RESULT //p' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p" | head -1; }
# sum KEY FILE...: sum of KEY over files
sumkv() { local k=$1 s=0 v f; shift; for f in "$@"; do v=$(kv "$f" "$k"); s=$(awk -v a="$s" -v b="${v:-0}" 'BEGIN{printf "%.6f", a+b}'); done; echo "$s"; }
maxkv() { local k=$1 m=0 v f; shift; for f in "$@"; do v=$(kv "$f" "$k"); m=$(awk -v a="$m" -v b="${v:-0}" 'BEGIN{print (b>a)?b:a}'); done; echo "$m"; }
# udp_counter NAME: system-wide UDP counter from /proc/net/snmp
udp_counter() { awk -v k="$1" '$1=="Udp:" && !h {for(i=2;i<=NF;i++) n[i]=$i; h=1; next} $1=="Udp:" && h {for(i=2;i<=NF;i++) if(n[i]==k) print $i}' /proc/net/snmp; }
# steal_ticks: system-wide stolen CPU time (all CPUs) in clock ticks, from /proc/stat
steal_ticks() { awk '$1=="cpu"{print $9; exit}' /proc/stat; }
CLK_TCK=$(getconf CLK_TCK)
# pct: read "X rtt_ns" lines (filtered by caller), print p50 p99 max in ms (nearest rank)
pct() { awk '{print $2}' | sort -n | awk '{a[NR]=$1} END{ if(!NR){print "- - -"; exit}
    i=0.50*NR; p50=(i==int(i))?i:int(i)+1; i=0.99*NR; p99=(i==int(i))?i:int(i)+1;
    printf "%.3f %.3f %.3f\n", a[p50]/1e6, a[p99]/1e6, a[NR]/1e6 }'; }

SUMMARY="$WORK/summary.tsv"   # one line per run, for the comparison table
: >"$SUMMARY"
DETAILS=()
# run_one LIB N MODE PORT   (LIB: enet or tarnvex)
run_one() {
    local lib=$1 N=$2 mode=$3 port=$4
    local dir="$WORK/${lib}_n${N}_${mode}"
    mkdir -p "$dir"
    local bin extra=() cextra=() name
    if [ "$lib" = enet ]; then
        bin=$ENET_BIN; name="ENet $ENET_VERSION"
    else
        bin=$TV_BIN; name="TarnVex"; extra=(--pps "$TV_PPS" --bpp "$TV_BPP")
        cextra=(--client-port-base "$TV_CLIENT_PORT_BASE")
    fi
    local P=$(( (N + PER_PROC - 1) / PER_PROC ))
    (( P > MAX_PROCS )) && P=$MAX_PROCS
    local unseq_flag=()
    [ "$UNSEQ" = 1 ] && unseq_flag=(--unsequenced)
    local rb0 st0
    rb0=$(udp_counter RcvbufErrors); st0=$(steal_ticks)

    timeout -k 5 $((D + SETTLE + 120)) "$bin" server --port "$port" --peers "$N" --expect "$N" \
        --start-file "$dir/start" --max-seconds $((D + SETTLE + 110)) "${extra[@]}" \
        >"$dir/server.out" 2>"$dir/server.err" &
    local spid=$!
    PIDS+=("$spid")
    local i
    for i in $(seq 1 200); do
        grep -q '^READY' "$dir/server.out" 2>/dev/null && break
        kill -0 "$spid" 2>/dev/null || break
        sleep 0.05
    done
    if ! grep -q '^READY' "$dir/server.out"; then
        echo "$lib N=$N $mode: server did not start: $(cat "$dir/server.err")" >&2
        kill -TERM "$spid" 2>/dev/null; wait "$spid" 2>/dev/null
        PIDS=()
        return 1
    fi

    local base=$((N / P)) rem=$((N % P)) first=0 cnt p
    local cpids=()
    for ((p = 0; p < P; p++)); do
        cnt=$base; (( p < rem )) && cnt=$((cnt + 1))
        timeout -k 5 $((D + SETTLE + 90)) "$bin" clients --port "$port" --first-id "$first" --count "$cnt" \
            --total "$N" --duration "$D" --idle "$mode" "${unseq_flag[@]}" --max-seconds $((D + SETTLE + 80)) \
            --rtt-out "$dir/rtt.$p" --start-file "$dir/start" --start-timeout 60 "${extra[@]}" "${cextra[@]}" \
            >"$dir/clients.$p.out" 2>"$dir/clients.$p.err" &
        cpids+=($!); PIDS+=($!)
        first=$((first + cnt))
    done
    # barrier: start every client process's send phase together, once all of
    # them have finished connecting (or given up after their connect timeout)
    local ready alive
    for i in $(seq 1 1200); do
        ready=0; alive=0
        for ((p = 0; p < P; p++)); do
            grep -q '^CONNECTED' "$dir/clients.$p.out" 2>/dev/null && ready=$((ready + 1))
            kill -0 "${cpids[$p]}" 2>/dev/null && alive=$((alive + 1))
        done
        (( ready == P || alive < P )) && break
        sleep 0.05
    done
    local rbb; rbb=$(udp_counter RcvbufErrors)
    sleep "$SETTLE"          # settle: all connected, nothing sent yet
    touch "$dir/start"
    local rbs; rbs=$(udp_counter RcvbufErrors)
    for p in "${cpids[@]}"; do wait "$p"; done
    # the server exits by itself once every client has disconnected
    for i in $(seq 1 100); do kill -0 "$spid" 2>/dev/null || break; sleep 0.1; done
    kill -TERM "$spid" 2>/dev/null
    wait "$spid" 2>/dev/null
    PIDS=()
    local rb1 st1
    rb1=$(udp_counter RcvbufErrors); st1=$(steal_ticks)

    local S="$dir/server.out" C=("$dir"/clients.*.out)
    if ! grep -q '^SERVER_RESULT' "$S"; then echo "$lib N=$N $mode: no server result" >&2; return 1; fi
    local cpu rss sb rbytes sd rd inr inu outr outu
    cpu=$(awk -v u="$(kv "$S" cpu_user_s)" -v s="$(kv "$S" cpu_sys_s)" 'BEGIN{printf "%.3f", u+s}')
    rss=$(kv "$S" maxrss_kb); sb=$(kv "$S" sent_bytes); rbytes=$(kv "$S" recv_bytes)
    sd=$(kv "$S" sent_dgrams); rd=$(kv "$S" recv_dgrams)
    inr=$(kv "$S" in_rel); inu=$(kv "$S" in_unrel); outr=$(kv "$S" out_rel); outu=$(kv "$S" out_unrel)
    local sr su rr ru conn lost dup bad reo lag99 lagmax ccpu
    sr=$(sumkv sched_rel "${C[@]}"); su=$(sumkv sched_unrel "${C[@]}")
    rr=$(sumkv recv_rel "${C[@]}"); ru=$(sumkv recv_unrel "${C[@]}")
    conn=$(sumkv connected "${C[@]}"); lost=$(sumkv lost "${C[@]}")
    dup=$(sumkv dup "${C[@]}"); bad=$(sumkv bad "${C[@]}"); reo=$(sumkv reorder_rel "${C[@]}")
    lag99=$(maxkv lag_p99_us "${C[@]}"); lagmax=$(maxkv lag_max_us "${C[@]}")
    local connmax; connmax=$(maxkv connect_s "${C[@]}")
    local sendcpu sendwall sdrops
    sendcpu=$(kv "$S" phase_cpu_s); sendwall=$(kv "$S" phase_wall_s); sdrops="$(kv "$S" socket_drops_send_start) / $(kv "$S" socket_drops)"
    local thr
    if [ "$lib" = enet ]; then
        thr="$(sumkv throttled_peers "${C[@]}" | cut -d. -f1) / $(kv "$S" throttled_peers)"
    else
        thr="n/a"
    fi
    ccpu=$(awk -v a="$(sumkv cpu_user_s "${C[@]}")" -v b="$(sumkv cpu_sys_s "${C[@]}")" 'BEGIN{printf "%.2f", a+b}')
    local all rel unr
    all=$(cat "$dir"/rtt.* 2>/dev/null | pct)
    rel=$(grep -h '^R' "$dir"/rtt.* 2>/dev/null | pct)
    unr=$(grep -h '^U' "$dir"/rtt.* 2>/dev/null | pct)
    awk -v lib="$lib" -v name="$name" -v N="$N" -v mode="$mode" -v P="$P" -v cpu="$cpu" -v rr="$rr" -v ru="$ru" \
        -v sr="$sr" -v su="$su" -v sb="$sb" -v rb="$rbytes" -v sd="$sd" -v rd="$rd" -v inr="$inr" -v inu="$inu" \
        -v outr="$outr" -v outu="$outu" -v rss="$rss" -v all="$all" 'BEGIN{
          split(all, q, " "); del = rr + ru; msgs = inr + inu + outr + outu;
          printf "%s\t%s\t%d\t%s\t%d\t%.3f\t%.2f\t%.4f\t%.4f\t%s\t%s\t%.1f\t%.1f\t%.1f\n",
            lib, name, N, mode, P, cpu, (del ? cpu * 1e6 / del : 0), (sr ? rr / sr : 0), (su ? ru / su : 0), q[1], q[2],
            (msgs ? (sb + rb) / msgs : 0), (msgs ? (sb + rb + 28 * (sd + rd)) / msgs : 0), rss / 1024 }' >>"$SUMMARY"
    local det
    det=$(awk -v name="$name" -v N="$N" -v mode="$mode" -v conn="$conn" -v lost="$lost" \
        -v inu="$inu" -v su="$su" -v outu="$outu" -v ru="$ru" -v lag99="$lag99" -v lagmax="$lagmax" \
        -v rel="$rel" -v unr="$unr" -v all="$all" -v rbc=$((rbb - rb0)) -v rbt=$((rbs - rbb)) -v rbe=$((rb1 - rbs)) -v sdrops="$sdrops" \
        -v steal="$(awk -v a="$st0" -v b="$st1" -v t="$CLK_TCK" 'BEGIN{printf "%.2f", (b - a) / t}')" -v thr="$thr" -v dup="$dup" -v bad="$bad" -v reo="$reo" -v ccpu="$ccpu" \
        -v rcvbuf="$(kv "$S" so_rcvbuf)" \
        -v al="$(kv "$S" alloc_send)" -v alb="$(kv "$S" alloc_send_bytes)" -v ale="$(kv "$S" echoes_send)" -v ald="$(kv "$S" dgrams_send)" \
        -v connmax="$connmax" -v sendcpu="$sendcpu" -v sendwall="$sendwall" -v del="$(awk -v a="$rr" -v b="$ru" 'BEGIN{print a+b}')" 'BEGIN{
          split(rel, r, " "); split(unr, u, " "); split(all, a, " ");
          ae = (ale + 0 > 0) ? sprintf("%.2f", al / ale) : "-"; ab = (ale + 0 > 0) ? sprintf("%.0f", alb / ale) : "-";
          ad = (ald + 0 > 0) ? sprintf("%.2f", al / ald) : "-";
          printf "| %5d | %s | %-5s | %4d | %6.3f | %2d | %6.3f | %6.2f | %5.1f | %6.4f | %6.4f | %5.2f / %5.2f | %7s | %7s | %7s | %d / %d / %d | %s | %s | %s | %d/%d/%d | %6.2f | %s | %s | %s | %s | %d |",
            N, name, mode, conn, connmax, lost, sendcpu, (del ? sendcpu * 1e6 / del : 0), (sendwall > 0 ? 100 * sendcpu / sendwall : 0),
            (su ? inu / su : 0), (outu ? ru / outu : 0), lag99 / 1000, lagmax / 1000, r[2], u[2], a[3],
            rbc, rbt, rbe, sdrops, rcvbuf, thr, dup, bad, reo, ccpu, steal, ae, ab, ad, rbc + rbt + rbe }')
    DETAILS+=("$det")
    echo "done: $name N=$N idle=$mode procs=$P (outputs in $dir)" >&2
}

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
k=0
for N in $NS; do
    for mode in $ENET_IDLE; do
        run_one enet "$N" "$mode" $((PORT + k)) || echo "enet N=$N $mode: run failed" >&2
        k=$((k + 1))
    done
    run_one tarnvex "$N" sleep $((PORT + k)) || echo "tarnvex N=$N sleep: run failed" >&2
    k=$((k + 1))
done

unseq_word="sequenced"; [ "$UNSEQ" = 1 ] && unseq_word="unsequenced"
echo
echo "Echo load (bench/load/WORKLOAD.md): D=${D}s, 30 msg/s/client, 48 B, every 3rd reliable, SETTLE=${SETTLE}s;" \
     "ENet $ENET_VERSION unreliable ${unseq_word}; TarnVex unreliable unsequenced, ${TV_PPS} pps x ${TV_BPP} B/packet" \
     "asked both ways, upstream limits off, client port base ${TV_CLIENT_PORT_BASE}; $(date -u '+%Y-%m-%d %H:%M UTC'), nproc=$(nproc)," \
     "load average before ${LOAD_BEFORE}, after $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| N | library | idle | client procs | server CPU s | server CPU us/msg | reliable delivered | unreliable delivered | RTT p50 ms | RTT p99 ms | B/msg UDP payload | B/msg incl. IPv4+UDP hdr | server peak RSS MB |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
awk -F'\t' -v pps="$TV_PPS" -v bpp="$TV_BPP" '
  function row(name, f) { printf "| %5d | %s | %-5s | %d | %7.3f | %7.2f | %7.4f | %7.4f | %7s | %7s | %6.1f | %6.1f | %6.1f |\n",
        f[3], name, f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12], f[13], f[14] }
  function ratio(a, b) { return (b + 0 > 0 && a != "-") ? sprintf("%.2f", a / b) : "-" }
  { n = $3; key = $1 SUBSEP n SUBSEP $4; for (i = 1; i <= NF; i++) v[key, i] = $i; nf = NF
    if (!(n in seen)) { seen[n] = 1; order[++cnt] = n }
    if ($1 == "enet") modes[n] = modes[n] " " $4 }
  END {
    for (c = 1; c <= cnt; c++) {
      n = order[c]; m = split(modes[n], ms, " ")
      for (j = 1; j <= m; j++) { for (i = 1; i <= nf; i++) f[i] = v["enet", n, ms[j], i]; row(f[2], f) }
      have = (("tarnvex", n, "sleep", 1) in v)
      if (have) { for (i = 1; i <= nf; i++) t[i] = v["tarnvex", n, "sleep", i]; row(t[2] " (" pps " pps, " bpp " B)", t) }
      if (have && (("enet", n, "sleep", 1) in v)) {
        for (i = 1; i <= nf; i++) e[i] = v["enet", n, "sleep", i]
        printf "| %5d | ours/ENet | sleep | | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", n,
          ratio(t[6], e[6]), ratio(t[7], e[7]), ratio(t[8], e[8]), ratio(t[9], e[9]), ratio(t[10], e[10]),
          ratio(t[11], e[11]), ratio(t[12], e[12]), ratio(t[13], e[13]), ratio(t[14], e[14])
      }
    }
  }' "$SUMMARY"
echo
echo "| N | library | idle | connected | connect all s | lost | server CPU s, send phase | its us/msg | server core % in send phase | unrel. up: server in / sent | unrel. down: client in / server out | client send lag p99 / max ms | RTT reliable p99 ms | RTT unreliable p99 ms | RTT max ms | kernel UDP RcvbufErrors (all sockets) connect / settle / send+drain | server socket drops before send / whole run | server SO_RCVBUF | peers ever throttled client / server | dup/bad/reorder | client CPU s | CPU steal s (all CPUs) | server allocations per echo, send phase | server bytes allocated per echo, send phase | server allocations per datagram sent+received, send phase | kernel UDP RcvbufErrors (all sockets) whole run |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for r in "${DETAILS[@]}"; do echo "$r"; done
echo
echo "raw outputs: $WORK"
