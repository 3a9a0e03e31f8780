#!/bin/bash
# servers.sh DIR - the servers of the shares cases, run inside the network
# namespace of the test (which has loopback alone), until killed: rpcbind,
# rpc.statd and nfs-ganesha exporting DIR/export over NFSv3 (with its lock
# manager) and NFSv4.0 and 4.1, and Samba sharing DIR/smb over SMB3. They bind
# to all addresses, which in the namespace is loopback alone: ganesha fails
# with a Bind_addr of 127.0.0.1 and rpcbind -h crashes. /run and
# /var/lib/nfs are the namespace's own, so that nothing meets the machine's
# or another test's daemons. Writes DIR/ready once all listen.
set -euo pipefail
dir=$1
[ "$(ip -o link show | grep -vc ': lo:')" = 0 ] || { echo "the namespace has more than loopback" >&2; exit 1; }
mount --make-rprivate /
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /var/lib/nfs
# The lock manager names each machine by the name it gives, and statd must
# find that name.
printf '127.0.0.1 localhost a b\n' >"$dir/hosts"
mount --bind "$dir/hosts" /etc/hosts
mkdir -p /var/lib/nfs/sm /var/lib/nfs/sm.bak /var/lib/nfs/ganesha /run/ganesha \
  "$dir/export" "$dir/smb" "$dir/samba"/{lock,state,cache,private,pid,ncalrpc}
trap 'kill $(jobs -p) 2>/dev/null; wait' EXIT TERM INT

cat >"$dir/ganesha.conf" <<CONF
NFS_CORE_PARAM {
  Protocols = 3, 4;
  Enable_UDP = false;
  Enable_NLM = true;
  # Both machines reach the server from the one address of the user network.
  NSM_Use_Caller_Name = true;
  Plugins_Dir = "/usr/lib/x86_64-linux-gnu/ganesha";
}
NFSV4 {
  Graceless = true;
  Minor_Versions = 0, 1;
  Only_Numeric_Owners = ${VM_NUMERIC_OWNERS:-true};
  RecoveryRoot = "/var/lib/nfs/ganesha";
}
MDCACHE { Dir_Chunk = 0; }
EXPORT {
  Export_Id = 1;
  Path = "$dir/export";
  Pseudo = "/export";
  Access_Type = RW;
  Squash = No_Root_Squash;
  SecType = sys;
  Protocols = 3, 4;
  Transports = TCP;
  FSAL { Name = VFS; }
}
CONF
cat >"$dir/smb.conf" <<CONF
[global]
  server role = standalone server
  disable netbios = yes
  smb ports = 445
  server min protocol = SMB3_00
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
  passdb backend = tdbsam:$dir/samba/private/passdb.tdb
  lock directory = $dir/samba/lock
  state directory = $dir/samba/state
  cache directory = $dir/samba/cache
  private dir = $dir/samba/private
  pid directory = $dir/samba/pid
  ncalrpc dir = $dir/samba/ncalrpc
  log file = $dir/samba/log.%m
  log level = ${VM_SMB_LOG_LEVEL:-0}
  max log size = 0
$([ "${VM_SMB_SERVER_LEASES:-yes}" != no ] || printf '  oplocks = no\n  level2 oplocks = no\n  smb2 leases = no\n')
[share]
  path = $dir/smb
  read only = no
CONF

rpcbind -f -w &
sleep 0.3
rpc.statd -F --no-notify &
printf 'quorvant\nquorvant\n' | smbpasswd -c "$dir/smb.conf" -s -a root >/dev/null
ganesha.nfsd -F -f "$dir/ganesha.conf" -L "$dir/ganesha.log" -p /run/ganesha/pid -N NIV_EVENT &
smbd -F --no-process-group -s "$dir/smb.conf" &
for ((i = 0; i < 300; i++)); do
  if ss -ltn | grep -q ':2049 ' && ss -ltn | grep -q ':445 ' && rpcinfo -p 127.0.0.1 2>/dev/null | grep -q nlockmgr; then
    touch "$dir/ready"
    break
  fi
  sleep 0.1
done
wait
