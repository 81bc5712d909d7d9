#!/bin/sh
# Signs the Windows executable in place, as the last step of its link
# (cmake/signing.cmake runs it), with Authenticode through osslsigncode:
#
#   sign-windows-exe.sh EXE ZIP SETTINGS...
#
# SETTINGS are NAME=VALUE words: osslsigncode, openssl, timeout (the programs);
# pkcs12=FILE, or pkcs11_module=FILE key=URI certs=FILE (the key source); timestamp=URL
# or no_timestamp=1; wait=SECONDS (the bound on the whole signing, the time stamp's
# round trip included); name=TEXT and url=ADDRESS (the signature's description);
# readme_template=FILE and readme=FILE (the package's README.txt, written from its
# template with the signer's name in place of @TAPEOWL_README_SIGNER@).
#
# The password of the key file, or the token's PIN, is read from TAPEOWL_SIGN_PASSWORD
# and reaches openssl through that variable (-passin env:) and osslsigncode on a pipe
# (-readpass /dev/stdin): never on a command line, which every user can read in /proc,
# and never in a file, which a run killed outright would leave behind.
#
# The certificate is checked first (code-signing usage, not expired, the key file's key
# is its key); the executable is signed into a file of its own beside it, checked (its
# signature, its time stamp) and only then renamed over the unsigned one. Whatever
# fails, the executable, the signed README.txt and the package ZIP with its checksum are
# removed, so that neither a partly signed file nor an unsigned one taken for signed is
# left behind and the next build links and signs again; the reason is said in one line.
set -u

exe=$1
zip=$2
shift 2
osslsigncode=osslsigncode openssl=openssl timeout=timeout
pkcs12='' pkcs11_module='' key='' certs='' timestamp='' no_timestamp='' wait=60 name='' url=''
readme_template='' readme=''
for setting in "$@"; do
    value=${setting#*=}
    case $setting in
    osslsigncode=*) osslsigncode=$value ;;
    openssl=*) openssl=$value ;;
    timeout=*) timeout=$value ;;
    pkcs12=*) pkcs12=$value ;;
    pkcs11_module=*) pkcs11_module=$value ;;
    key=*) key=$value ;;
    certs=*) certs=$value ;;
    timestamp=*) timestamp=$value ;;
    no_timestamp=*) no_timestamp=$value ;;
    wait=*) wait=$value ;;
    name=*) name=$value ;;
    url=*) url=$value ;;
    readme_template=*) readme_template=$value ;;
    readme=*) readme=$value ;;
    *)
        echo "signing: unknown setting $setting" >&2
        exit 2
        ;;
    esac
done

umask 077
private=$(mktemp -d "${TMPDIR:-/tmp}/tapeowl-sign.XXXXXX") || exit 1
signed="$exe.signing"
cleanup() { rm -rf "$private" "$signed" ${readme:+"$readme.new"}; }
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM HUP

fail() {
    echo "signing: error: $*" >&2
    rm -f "$exe" "$zip" "$zip.sha256"
    [ -z "$readme" ] || rm -f "$readme" "$readme.new"
    exit 1
}

# The first line of a tool's output that names a reason, for an error line.
reason() {
    grep -v '^\s*$' "$1" | grep -iv '^failed$' | head -n 1
}

[ "${TAPEOWL_SIGN_PASSWORD+set}" = set ] ||
    fail "TAPEOWL_SIGN_PASSWORD is not set: it holds the key file's password or the token's PIN"

cert="$private/cert.pem"
if [ -n "$pkcs12" ]; then
    [ -f "$pkcs12" ] || fail "no key file at $pkcs12 (TAPEOWL_SIGN_PKCS12)"
    # A key file from Windows may still use the old ciphers that OpenSSL 3 keeps in its
    # legacy provider.
    read_pkcs12() {
        "$openssl" pkcs12 -in "$pkcs12" -passin env:TAPEOWL_SIGN_PASSWORD "$@" 2>"$private/pkcs12.log" ||
            "$openssl" pkcs12 -legacy -in "$pkcs12" -passin env:TAPEOWL_SIGN_PASSWORD "$@" 2>>"$private/pkcs12.log"
    }
    if ! read_pkcs12 -nokeys -clcerts -out "$cert"; then
        if grep -qi 'mac verify\|invalid password' "$private/pkcs12.log"; then
            fail "wrong password for the key file $pkcs12 (TAPEOWL_SIGN_PASSWORD)"
        fi
        fail "cannot read the key file $pkcs12: $(reason "$private/pkcs12.log")"
    fi
    # The private key goes through a pipe only, to its public half.
    read_pkcs12 -nocerts -nodes | "$openssl" pkey -pubout -out "$private/key-public.pem" 2>/dev/null ||
        fail "the key file $pkcs12 holds no private key"
    "$openssl" x509 -in "$cert" -noout -pubkey >"$private/cert-public.pem" 2>/dev/null ||
        fail "the key file $pkcs12 holds no certificate"
    cmp -s "$private/key-public.pem" "$private/cert-public.pem" ||
        fail "the key in $pkcs12 is not the key of its certificate"
else
    [ -f "$pkcs11_module" ] || fail "no PKCS#11 module at $pkcs11_module (TAPEOWL_SIGN_PKCS11_MODULE)"
    [ -f "$certs" ] || fail "no certificate file at $certs (TAPEOWL_SIGN_CERTS)"
    # The signer's certificate comes first in the chain.
    "$openssl" x509 -in "$certs" -out "$cert" 2>/dev/null ||
        fail "no certificate in $certs (TAPEOWL_SIGN_CERTS)"
fi

subject=$("$openssl" x509 -in "$cert" -noout -subject -nameopt oneline 2>/dev/null | sed 's/^subject= *//')
# The signer as Windows names it ("Name of signer"): the certificate's common name, in
# UTF-8; the whole subject when it has none.
signer=$("$openssl" x509 -in "$cert" -noout -subject -nameopt sep_multiline,sname,utf8,space_eq 2>/dev/null |
    sed -n 's/^[[:space:]]*CN = //p' | tail -n 1)
[ -n "$signer" ] || signer=$subject
"$openssl" x509 -in "$cert" -noout -ext extendedKeyUsage 2>/dev/null | grep -q 'Code Signing' ||
    fail "the certificate of $subject is not for code signing (no code-signing extended key usage)"
"$openssl" x509 -in "$cert" -noout -checkend 0 >/dev/null 2>&1 ||
    fail "the certificate of $subject has expired ($("$openssl" x509 -in "$cert" -noout -enddate | sed 's/^notAfter=//'))"

# Word splitting is wanted only for the fixed options; every value is one argument.
set -- -h sha256 -n "$name" -readpass /dev/stdin
[ -n "$url" ] && set -- "$@" -i "$url"
[ -n "$timestamp" ] && set -- "$@" -ts "$timestamp"
if [ -n "$pkcs12" ]; then
    set -- "$@" -pkcs12 "$pkcs12"
else
    # The engine is OpenSSL's pkcs11 engine, found by its name (libengine-pkcs11-openssl).
    set -- "$@" -pkcs11module "$pkcs11_module" -certs "$certs" -key "$key"
fi
log="$private/sign.log"
printf '%s' "$TAPEOWL_SIGN_PASSWORD" |
    "$timeout" "$wait" "$osslsigncode" sign "$@" -in "$exe" -out "$signed" >"$log" 2>&1
status=$?
if [ $status -eq 124 ]; then
    if [ -n "$timestamp" ]; then
        fail "no time stamp from $timestamp within $wait s (TAPEOWL_SIGN_TIMESTAMP_URL; TAPEOWL_SIGN_WAIT sets the bound)"
    fi
    fail "signing took more than $wait s (TAPEOWL_SIGN_WAIT)"
elif [ $status -ne 0 ]; then
    if grep -q 'timestamping failed\|CURL failure' "$log"; then
        fail "no time stamp from $timestamp: $(grep -m1 'CURL failure\|timestamping failed' "$log")"
    elif [ -z "$pkcs12" ] && grep -qi 'private key\|engine\|pkcs11\|PIN' "$log"; then
        fail "cannot use the key $key with the module $pkcs11_module: no such token or key, or a wrong PIN ($(reason "$log"))"
    fi
    fail "osslsigncode could not sign $exe: $(reason "$log")"
fi

# The signature as made: a SHA-256 one, with the time stamp when one was asked for (the
# chain is the certificate authority's, which the build does not know).
"$osslsigncode" verify -in "$signed" >"$log" 2>&1
grep -q '^Message digest algorithm *: SHA256' "$log" ||
    fail "the signed executable carries no SHA-256 signature: $(reason "$log")"
if [ -n "$timestamp" ]; then
    # osslsigncode 2.5 says "The signature is timestamped: TIME", newer ones "Timestamp time: TIME".
    grep -q '^The signature is timestamped: \|^[[:space:]]*Timestamp time: ' "$log" ||
        fail "the signature carries no time stamp from $timestamp"
fi

chmod 755 "$signed" && mv -f "$signed" "$exe" || fail "cannot replace $exe by its signed copy"

# The package's README.txt, naming the signer. awk's own replacement would read & and
# backslashes in the name as its operators: the name is put in by position instead.
if [ -n "$readme" ]; then
    mkdir -p "$(dirname "$readme")" &&
        SIGNER=$signer awk '{
            line = $0; out = ""; mark = "@TAPEOWL_README_SIGNER@"
            while ((at = index(line, mark)) > 0) {
                out = out substr(line, 1, at - 1) ENVIRON["SIGNER"]
                line = substr(line, at + length(mark))
            }
            print out line
        }' "$readme_template" >"$readme.new" &&
        mv -f "$readme.new" "$readme" || fail "cannot write $readme from $readme_template"
fi
if [ -n "$timestamp" ]; then
    echo "-- Signed $exe for $subject, time-stamped by $timestamp"
else
    echo "-- Signed $exe for $subject, without a time stamp (TAPEOWL_SIGN_NO_TIMESTAMP): the signature is valid only until the certificate expires"
fi
