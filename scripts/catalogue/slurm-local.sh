#!/usr/bin/env bash
# A single-node Slurm cluster on this machine, from Debian's slurm-wlm and munge packages, for
# trying the catalogue's job arrays without a real cluster. Needs root.
#
#   slurm-local.sh start STATE_DIR   starts munged (unless one already runs), slurmctld and slurmd
#                                    with a configuration written to STATE_DIR/slurm.conf, and
#                                    waits until the node is idle; prints the line to source for
#                                    the clients (export SLURM_CONF=...)
#   slurm-local.sh stop STATE_DIR    stops the daemons that `start` started, by their pids, and
#                                    removes their spool folders (logs stay in STATE_DIR)
#
# Every daemon's pid is recorded under STATE_DIR; `stop` ends only those. `start` stops what it
# started already when it fails on the way.
set -Eeuo pipefail

usage() { echo "usage: $0 start|stop STATE_DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
action=$1
state=$(mkdir -p "$2" && cd "$2" && pwd)
conf=$state/slurm.conf

# Ends the process whose pid is in file $1 (TERM, then KILL after 10 s), and removes the file; $2
# is the daemon's executable name (slurmctld, slurmd, munged). Only a pid that is a whole number
# above 1 and names a live process running that executable is signalled: a state file holding -1,
# 0, 1, a process group, or the pid of some other process is reported and left alone.
is_daemon() {
  local pid=$1 name=$2 exe installed
  case "$pid" in ''|*[!0-9]*|0*) return 1 ;; esac
  [ "$pid" -gt 1 ] || return 1
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
  exe=${exe% (deleted)}
  # The installed daemon may be a link to the real executable (Debian's slurmd -> slurmd-wlm).
  installed=$(readlink -f "/usr/sbin/$name" 2>/dev/null || true)
  [ "$exe" = "$installed" ] || [ "$(basename -- "$exe")" = "$name" ]
}

stop_pidfile() {
  local file=$1 name=$2 pid
  [ -s "$file" ] || return 0
  pid=$(head -c 32 "$file" | tr -d '[:space:]')
  if is_daemon "$pid" "$name"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do is_daemon "$pid" "$name" || break; sleep 0.1; done
    if is_daemon "$pid" "$name"; then kill -KILL "$pid" 2>/dev/null || true; fi
  elif [ -n "$pid" ] && [ -d "/proc/$pid" ] && [ "$pid" -gt 1 ] 2>/dev/null; then
    echo "slurm-local.sh: $file names pid $pid, which is not $name; not signalled" >&2
  elif ! [ "$pid" -gt 1 ] 2>/dev/null; then
    echo "slurm-local.sh: $file holds '$pid', not a daemon's pid; not signalled" >&2
  fi
  rm -f "$file"
}

stop_all() {
  stop_pidfile "$state/slurmd.pid" slurmd
  stop_pidfile "$state/slurmctld.pid" slurmctld
  stop_pidfile "$state/munged.pid" munged  # only present when this script started munged
  rm -rf "$state/spool-ctld" "$state/spool-d"
}

# Waits up to $2 tenths of a second for the command $1 to succeed.
wait_for() {
  local what=$1 tenths=$2
  for _ in $(seq "$tenths"); do
    if eval "$what" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

start_all() {
  [ "$(id -u)" = 0 ] || { echo "slurm-local.sh: needs root" >&2; exit 1; }
  for exe in munged slurmctld slurmd sinfo; do
    command -v "$exe" >/dev/null || [ -x "/usr/sbin/$exe" ] || {
      echo "slurm-local.sh: $exe is missing; install munge and slurm-wlm (scripts/setup.sh)" >&2; exit 1; }
  done
  trap 'echo "slurm-local.sh: start failed; stopping what was started" >&2; stop_all; exit 1' ERR

  # munge: the key made by the package's postinst, or a new one.
  if [ ! -S /run/munge/munge.socket.2 ] || ! munge -n 2>/dev/null | unmunge >/dev/null 2>&1; then
    [ -s /etc/munge/munge.key ] || mungekey -c -f -k /etc/munge/munge.key
    chown munge:munge /etc/munge/munge.key && chmod 0600 /etc/munge/munge.key
    mkdir -p /run/munge && chown munge:munge /run/munge && chmod 0755 /run/munge
    runuser -u munge -- /usr/sbin/munged
    wait_for "test -S /run/munge/munge.socket.2" 100
    cp /run/munge/munged.pid "$state/munged.pid"
  fi
  munge -n | unmunge >/dev/null

  local host cpus mem ports
  host=$(hostname -s)
  # Two free ports of its own, so that another cluster on this machine (6817/6818) does not clash.
  ports=$(/usr/bin/python3 -c '
import socket
held = [socket.socket() for _ in range(2)]
for s in held: s.bind(("", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))')
  cpus=$(nproc)
  mem=$(awk '/^MemTotal:/ { printf "%d", $2 / 1024 * 0.9 }' /proc/meminfo)
  mkdir -p "$state/spool-ctld" "$state/spool-d"
  cat > "$conf" <<CONF
ClusterName=cbfit-local
SlurmctldHost=$host
SlurmUser=root
SlurmctldPort=${ports% *}
SlurmdPort=${ports#* }
AuthType=auth/munge
StateSaveLocation=$state/spool-ctld
SlurmdSpoolDir=$state/spool-d
SlurmctldPidFile=$state/slurmctld.pid
SlurmdPidFile=$state/slurmd.pid
SlurmctldLogFile=$state/slurmctld.log
SlurmdLogFile=$state/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
NodeName=$host CPUs=$cpus Sockets=1 CoresPerSocket=$cpus ThreadsPerCore=1 RealMemory=$mem State=UNKNOWN
PartitionName=local Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
  export SLURM_CONF=$conf
  /usr/sbin/slurmctld -f "$conf"
  wait_for "test -s $state/slurmctld.pid" 100
  /usr/sbin/slurmd -f "$conf"
  wait_for "test -s $state/slurmd.pid" 100
  wait_for "[ \"\$(sinfo -h -N -o %t)\" = idle ]" 300
  trap - ERR
  echo "export SLURM_CONF=$conf"
}

case "$action" in
  start) start_all ;;
  stop) stop_all ;;
  *) usage ;;
esac
