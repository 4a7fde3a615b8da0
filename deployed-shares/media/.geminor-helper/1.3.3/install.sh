#!/bin/sh
# Geminor NAS helper 1.3.3: installs the helper for one share and starts it.
# Run by the start command that Geminor shows: sh <copy of this file> <share top>,
# with the share's access code in GEMINOR_CODE. This stand-in starts the
# helper program found beside it on the share; the helper's release replaces it.
set -eu

share_top=${1:-}
version='1.3.3'
deployment='3f2a9c1e-5b7d-4e21-9a0c-7d1e2f3a4b5c'
ports='8788-8797'
name='geminor-helper-3f2a9c1e'
prefix=${GEMINOR_HELPER_PREFIX:-/usr/local/lib/geminor-helper}
umask 077

fail() {
    echo "Geminor helper: $1" >&2
    exit 1
}

if [ -z "$share_top" ] || [ ! -d "$share_top" ]; then
    fail "the share's folder was not given."
fi
# The folder is written into the control script between single quotes.
case "$share_top" in
    *"'"* | *"
"*) fail "the share's folder name has a quote or a line break; mount it under another name." ;;
esac
code=${GEMINOR_CODE:-}
case "$code" in
    *[!0-9a-f]*) fail "the access code is not valid." ;;
esac
[ "${#code}" -eq 32 ] || fail "the access code is not valid."

system=$(uname -s)
machine=$(uname -m)
case "$system/$machine" in
    Linux/x86_64) build="geminor-helper-$version-linux-x86_64.gz"; expected='61cba78f3b9d16259d5b5a8882ef8fedb6b4f301d3b531bb43266b17cc348c14' ;;
    Linux/aarch64 | Linux/arm64) build="geminor-helper-$version-linux-aarch64.gz"; expected='f1943778968ad6c3c7b87cd7de8adcd5d34f2d0c5e20d208949e2431d6a55b60' ;;
    Darwin/*) build="geminor-helper-$version-macos-universal.gz"; expected='c4b5f35dfc64a2dca0f6a87554ab746ff48abd4b6ba677d609fff6688384c33b' ;;
    *) fail "there is no helper build for $system on $machine." ;;
esac

source_file="$share_top/.geminor-helper/$version/$build"
[ -f "$source_file" ] || fail "$build is missing from the share. Deploy again from Geminor."
actual=$( (sha256sum "$source_file" || shasum -a 256 "$source_file") 2>/dev/null | cut -c1-64)
[ "$actual" = "$expected" ] || fail "$build on the share doesn't match its checksum. Deploy again from Geminor."

program_folder="$prefix/$version"
program="$program_folder/geminor-helper"
mkdir -p "$program_folder"
temporary="$program.new.$$"
gzip -dc "$source_file" > "$temporary"
chmod 0755 "$temporary"
mv -f "$temporary" "$program"

code_file="$prefix/$name.code"
rm -f "$code_file"
( umask 077; printf 'GEMINOR_CODE=%s\n' "$code" > "$code_file" )
chmod 0600 "$code_file"

control="$prefix/$name.sh"
pid_file="$prefix/$name.pid"
unit="$name.service"
cat > "$control.new.$$" <<CONTROL
#!/bin/sh
# Starts or stops the Geminor NAS helper for one share.
# sh $control '' uninstall stops it and removes its files.
set -u
program='$program'
code_file='$code_file'
pid_file='$pid_file'
unit='$unit'
root='$share_top'
control='$control'
if [ "\${2:-}" = uninstall ]; then
    if [ -d /run/systemd/system ] && [ -f "/etc/systemd/system/\$unit" ]; then
        systemctl disable --now "\$unit" >/dev/null 2>&1 || true
        rm -f "/etc/systemd/system/\$unit"
        systemctl daemon-reload >/dev/null 2>&1 || true
    fi
    if [ -f "\$pid_file" ]; then
        pid=\$(cat "\$pid_file")
        case "\$pid" in
            '' | *[!0-9]*) ;;
            *) kill "\$pid" 2>/dev/null || true ;;
        esac
        rm -f "\$pid_file"
    fi
    rm -f "\$code_file" "\$control"
    echo 'Geminor helper: stopped and removed.'
    exit 0
fi
GEMINOR_CODE=\$(sed -n 's/^GEMINOR_CODE=//p' "\$code_file")
export GEMINOR_CODE
exec "\$program" --root "\$root" --host 0.0.0.0 --ports '$ports' --deployment '$deployment'
CONTROL
chmod 0700 "$control.new.$$"
mv -f "$control.new.$$" "$control"

if [ -z "${GEMINOR_HELPER_PREFIX:-}" ] && [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
    cat > "/etc/systemd/system/$unit" <<UNIT
[Unit]
Description=Geminor NAS helper ($name)
After=network-online.target

[Service]
ExecStart=/bin/sh $control
Restart=on-failure

[Install]
WantedBy=multi-user.target
UNIT
    systemctl daemon-reload
    systemctl enable --now "$unit"
else
    if [ -f "$pid_file" ]; then
        old=$(cat "$pid_file")
        case "$old" in
            '' | *[!0-9]*) ;;
            *) kill "$old" 2>/dev/null || true ;;
        esac
    fi
    nohup /bin/sh "$control" >/dev/null 2>&1 &
    echo "$!" > "$pid_file"
fi
echo "Geminor helper $version started for $share_top."
