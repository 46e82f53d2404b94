# The steps that make a release bundle of the demo product, shared by scripts/demo.sh (the in-app
# update) and scripts/demo-release.sh (the release the build embeds in the updater). Source this file;
# the caller sets
#   pack     the release tool (orvandelle-pack)
#   app      the stand-in application (orvandelle-demo-app), installed as the main executable
#   key      the minisign secret key that signs the release files
#   product  the product identifier the release files name

requirement='identifier "com.tolmir.orvandelle"'

# make_bundle PATH VERSION RELEASE_ID [FILL]: a signed, sealed bundle of this product. FILL, when given,
# names a function that is called with PATH and VERSION to add further members before the release file
# is written and the bundle sealed, so the seal covers them.
make_bundle() {
  local bundle=$1 version=$2 release_id=$3 fill=${4:-}
  mkdir -p "$bundle/Contents/MacOS" "$bundle/Contents/Resources/core"
  cat >"$bundle/Contents/Info.plist" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.tolmir.orvandelle</string>
  <key>CFBundleExecutable</key><string>Orvandelle</string>
  <key>CFBundleShortVersionString</key><string>$version</string>
</dict>
</plist>
EOF
  cp "$app" "$bundle/Contents/MacOS/Orvandelle"
  chmod 0755 "$bundle/Contents/MacOS/Orvandelle"
  printf 'orvandelle application archive %s\n' "$version" >"$bundle/Contents/Resources/app.asar"
  printf 'orvandelle core module\n' >"$bundle/Contents/Resources/core/orvandelle_core.node"
  printf '#!/bin/sh\necho orvandelle inference\n' >"$bundle/Contents/Resources/core/orvandelle-inference"
  chmod 0755 "$bundle/Contents/Resources/core/orvandelle-inference"
  printf 'confirm\n' >"$bundle/Contents/Resources/demo-behaviour.txt"
  if [[ -n $fill ]]; then "$fill" "$bundle" "$version"; fi
  "$pack" release --secret-key "$key" --release-id "$release_id" --version "$version" \
    --product-id "$product" --requirement "$requirement" "$bundle"
  "$pack" seal --requirement "$requirement" "$bundle"
}
