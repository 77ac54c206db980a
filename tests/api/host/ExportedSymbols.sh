#!/usr/bin/env bash
# The library exports exactly the vocade functions declared in the public header and promised below, nothing else.
set -euo pipefail
library=$1
header=$2
expected=$(grep -oE 'VOCADE_API [^(]*\b(vocade[A-Za-z0-9_]+)\(' "$header" | grep -oE 'vocade[A-Za-z0-9_]+\($' | tr -d '(' | sort -u)
actual=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TWV]$/ {print $3}' | grep -v '^_init$\|^_fini$' | sort -u)
if [ "$expected" != "$actual" ]; then
    echo "exported symbols differ from the header's functions"
    diff <(echo "$expected") <(echo "$actual") || true
    exit 1
fi
# The header is checked against the library above; the library against the interface it promises here.
promised=$(printf '%s\n' \
    vocade{Initialize,Start,Stop,Shutdown,EnableWatchdog,PlatformNotifyChanges,SetMissionId,RefreshAudioDevices,BeginGroupTxAdvanced,UpdatePresenceDescriptor,RegisterForHighResolutionTimerNative,UnregisterFromHighResolutionTimerNative} \
    vocade{Create,Delete,Reconfigure,Join,Leave}Group \
    vocade{Begin,End}GroupTx \
    vocadeSetGroup{RxTag,RxVolume,Rules} \
    vocade{Mute,Unmute}Group{Rx,Tx} \
    vocadeSendGroup{Blob,Rtp,Raw} \
    vocade{Register,Unregister}GroupRtpHandler \
    vocadePlatformService{Discovered,Rediscovered,Undiscovered} \
    vocadeQueryGroup{Timeline,Health,Stats} \
    vocade{Add,Update,Delete}GroupTimelineEvent \
    vocade{Create,Delete}Bridge \
    vocade{Begin,End}FileRecording \
    vocadeAudioDevice{Register,Unregister,WriteBuffer,ReadBuffer} \
    vocadeNetworkDevice{Register,Unregister} \
    vocade{SetLoggingOutputOverride,SetLogLevel,SetLogTagExtension,EnableSyslog,LogMsg,GetLoggerNative,RegisterEventCallbacks,EnableNotifications,Encrypt,Decrypt,GetVersion,GetNetworkInterfaceDevices,GetAudioDevices,GetHardwareReport,GetDeviceId,SetFipsCrypto,IsCryptoFipsValidated,VerifyRiff,GetRiffDescriptor,GenerateSignature,VerifySignature,QueryCertStoreContents,DeleteCertStoreCertificate,ImportCertStoreElementFromCertStore} \
    vocadeGet{ArrayOfCertificateDescriptors,CertificateDescriptor}FromPem \
    vocade{Create,Open,Set,Close}CertStore \
    vocadeGetCertStore{Descriptor,CertificatePem} \
    vocadeSetCertStoreCertificate{Tags,Pem,P12} \
    vocadeGenerateMission{,UsingCertStore} | sort -u)
if [ "$promised" != "$actual" ]; then
    echo "exported symbols differ from the promised interface"
    diff <(echo "$promised") <(echo "$actual") || true
    exit 1
fi
echo "exports: $(echo "$actual" | wc -l) vocade functions"
