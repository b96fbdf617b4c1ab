-- Applied by packaging/finish_msi.py (run by cmake/BuildMsi.cmake) to the package wixl built, one
-- statement a line (msibuild):
-- what the package needs and wixl cannot write. @FILE_VERSION@ is the executable's version.
--
-- The properties the installing client may hand to the elevated install.
UPDATE `Property` SET `Value` = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;SERVICEACCOUNT;SERVICESTARTTYPE;SERVICEPRIVILEGES' WHERE `Property` = 'SecureCustomProperties'
-- One service registration per start type.
UPDATE `Component` SET `Condition` = 'SERVICESTARTTYPE <> "auto"' WHERE `Component` = 'ServiceDemand'
UPDATE `Component` SET `Condition` = 'SERVICESTARTTYPE = "auto"' WHERE `Component` = 'ServiceAuto'
UPDATE `Component` SET `Condition` = 'SERVICEPRIVILEGES' WHERE `Component` = 'ServicePrivileges'
-- Vital (0x8000) with normal error control (1): a service that cannot be registered rolls the
-- install back.
UPDATE `ServiceInstall` SET `ErrorControl` = 32769
-- The event source's message file is a REG_EXPAND_SZ.
UPDATE `Registry` SET `Value` = '#%[INSTALLDIR]ZerloHelperService.exe' WHERE `Name` = 'EventMessageFile'
-- The executable is versioned (Windows Installer compares versions on upgrades); versioned files
-- carry no hash.
UPDATE `File` SET `Version` = '@FILE_VERSION@', `Language` = '1033' WHERE `FileName` = 'ZerloHelperService.exe'
DELETE FROM `MsiFileHash` WHERE `File_` = 'ServiceExeDemand'
DELETE FROM `MsiFileHash` WHERE `File_` = 'ServiceExeAuto'
-- Service configuration (Windows Installer 5): an unrestricted service SID, as the virtual
-- account needs (5 = SERVICE_CONFIG_SERVICE_SID_INFO, 1 = SERVICE_SID_TYPE_UNRESTRICTED), and,
-- when SERVICEPRIVILEGES is set, the required privileges (6 = SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO).
CREATE TABLE `MsiServiceConfig` (`MsiServiceConfig` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL, `Event` SHORT NOT NULL, `ConfigType` LONG NOT NULL, `Argument` CHAR(0), `Component_` CHAR(72) NOT NULL PRIMARY KEY `MsiServiceConfig`)
INSERT INTO `MsiServiceConfig` (`MsiServiceConfig`, `Name`, `Event`, `ConfigType`, `Argument`, `Component_`) VALUES ('ServiceSid', 'ZerloHelperService', 1, 5, '1', 'Settings')
INSERT INTO `MsiServiceConfig` (`MsiServiceConfig`, `Name`, `Event`, `ConfigType`, `Argument`, `Component_`) VALUES ('ServicePrivileges', 'ZerloHelperService', 1, 6, '[SERVICEPRIVILEGES]', 'ServicePrivileges')
INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('MsiConfigureServices', 'VersionNT >= 600', 5850)
