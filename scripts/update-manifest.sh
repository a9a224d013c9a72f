#!/usr/bin/env bash
# Writes the update manifest of a release and its signature as the tray monitor's updater
# reads them (docs/desktop.md, "Updater"): KelManUpdate.xml with the version and each
# package's SHA-256 and size, and KelManUpdate.xml.sig, the key's signature over the
# manifest's digest.
#
#   scripts/update-manifest.sh DEB_FOLDER KEY.pem [CERT.pem]
#
# DEB_FOLDER holds the two packages of one release as scripts/package.sh writes them,
# kelvanor-pkcs11_<version>_amd64.deb and kelvanor-desktop_<version>_amd64.deb; their
# control files give the version, which must agree. The digest is SHA-256, or, with
# CERT.pem (the manifest certificate the monitor is built with), the one the certificate
# itself is signed with, and the signature is checked with the certificate before anything
# is written. Both files are written into DEB_FOLDER, each whole or not at all; on any
# error nothing there changes and the script exits with 1.
set -euo pipefail

die() {
  echo "update-manifest: $*" >&2
  exit 1
}

{ [ $# -ge 2 ] && [ $# -le 3 ]; } || die "usage: update-manifest.sh DEB_FOLDER KEY.pem [CERT.pem]"
DIR="$1"
KEY="$2"
CERT="${3:-}"
[ -d "$DIR" ] || die "$DIR is not a folder"
[ -r "$KEY" ] || die "cannot read the signing key $KEY"
[ -z "$CERT" ] || [ -r "$CERT" ] || die "cannot read the certificate $CERT"

# The updater names a package <package>_<version>_amd64.deb with the version's digits and
# dots, trailing zero segments left out: a version of another form would be fetched under a
# name the folder does not have.
version=""
files=()
for package in kelvanor-pkcs11 kelvanor-desktop; do
  found=("$DIR/${package}"_*_amd64.deb)
  [ -f "${found[0]}" ] || die "no ${package}_<version>_amd64.deb in $DIR"
  [ ${#found[@]} -eq 1 ] || die "more than one $package package in $DIR: ${found[*]}"
  file="${found[0]}"
  [ "$(dpkg-deb -f "$file" Package)" = "$package" ] || die "$file is not the $package package"
  [ "$(dpkg-deb -f "$file" Architecture)" = amd64 ] || die "$file is not for amd64"
  v="$(dpkg-deb -f "$file" Version)"
  [[ "$v" =~ ^[0-9]+(\.[0-9]+)*$ ]] || die "$file: version $v is not digits and dots"
  [[ "$v" =~ \.0+$ ]] && die "$file: version $v ends in a zero segment (the updater would ask for ${v%.0*})"
  [ "$(basename "$file")" = "${package}_${v}_amd64.deb" ] || die "$file is not named ${package}_${v}_amd64.deb"
  [ -z "$version" ] || [ "$version" = "$v" ] || die "the packages' versions differ: $version and $v"
  version="$v"
  files+=("$file")
done

digest=sha256
if [ -n "$CERT" ]; then
  algorithm="$(openssl x509 -in "$CERT" -noout -text | sed -n 's/^ *Signature Algorithm: *//p' | head -n 1)"
  case "$algorithm" in
    *[Ss][Hh][Aa]1[Ww]* | *-[Ss][Hh][Aa]1) digest=sha1 ;;
    *224*) digest=sha224 ;;
    *256*) digest=sha256 ;;
    *384*) digest=sha384 ;;
    *512*) digest=sha512 ;;
    *) die "$CERT is signed with $algorithm, which the updater cannot check manifests with" ;;
  esac
fi

work="$(mktemp -d "$DIR/.update-manifest-XXXXXX")"
trap 'rm -rf "$work"' EXIT
{
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<KelManUpdate>\n  <linVersion>%s</linVersion>\n' "$version"
  for i in 0 1; do
    element=$([ $i -eq 0 ] && echo Pkcs11 || echo Desktop)
    sum="$(sha256sum "${files[$i]}" | cut -d' ' -f1)"
    size="$(stat -c %s "${files[$i]}")"
    printf '  <lin%sSha256>%s</lin%sSha256>\n  <lin%sSize>%s</lin%sSize>\n' \
      "$element" "$sum" "$element" "$element" "$size" "$element"
  done
  printf '</KelManUpdate>\n'
} >"$work/KelManUpdate.xml"
openssl dgst "-$digest" -binary -out "$work/digest" "$work/KelManUpdate.xml"
openssl dgst "-$digest" -sign "$KEY" -out "$work/KelManUpdate.xml.sig" "$work/digest" ||
  die "cannot sign with $KEY"
if [ -n "$CERT" ]; then
  openssl x509 -in "$CERT" -noout -pubkey >"$work/public.pem"
  openssl dgst "-$digest" -verify "$work/public.pem" -signature "$work/KelManUpdate.xml.sig" "$work/digest" \
    >/dev/null 2>&1 || die "the signature does not verify with $CERT: $KEY is not its key"
fi
mv -f "$work/KelManUpdate.xml.sig" "$DIR/KelManUpdate.xml.sig"
mv -f "$work/KelManUpdate.xml" "$DIR/KelManUpdate.xml"
echo "$DIR/KelManUpdate.xml"
echo "$DIR/KelManUpdate.xml.sig"
