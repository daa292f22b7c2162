-- The master database of Kestrova: the warehouse server list, the authorized client
-- computers and the stored software files, plus the account the launcher logs in with.
--
-- It runs on MySQL 5.7 and 8.0 and on MariaDB 10.3 and later. Run it as an administrator
-- of the server, with the launcher account's password in the session variable
-- @qvxadm_password (it is not kept in this file):
--
--   mysql -u root -p          (or: mariadb -u root -p)
--   SET @qvxadm_password = '<the password the launchers are given>';
--   SOURCE db/schema.sql;
--
-- The launcher connects to port 33066 with the character set utf8. The server must run
-- with skip-name-resolve (see README.md). Running the script again keeps existing tables
-- and rows, sets the account's password anew and grants the same rights again.

CREATE DATABASE IF NOT EXISTS qvx_wh_info CHARACTER SET utf8 COLLATE utf8_general_ci;
USE qvx_wh_info;

-- The installable files, cut into parts of at most 65535 bytes (a BLOB holds exactly
-- that many). Part 0 carries the version text; every other part has NULL there.
CREATE TABLE IF NOT EXISTS files_data (
  file_name VARCHAR(255) NOT NULL,
  part_no   INT NOT NULL,
  file_ver  VARCHAR(50) NULL,
  data      BLOB NULL,
  PRIMARY KEY (file_name, part_no)
) ENGINE=InnoDB DEFAULT CHARSET=utf8 COLLATE=utf8_general_ci;

-- One row per warehouse database server (ord >= 1000: a contract factory). The password
-- rotation locks these rows with SELECT ... FOR UPDATE, hence InnoDB. wh_name is not
-- unique: the launcher takes the row with the lowest ord.
CREATE TABLE IF NOT EXISTS wh_conn (
  id          INT NOT NULL AUTO_INCREMENT,
  ord         INT NULL DEFAULT 0,
  ctype       VARCHAR(50) NULL,
  wh_name     VARCHAR(100) NULL,
  srv_name    VARCHAR(100) NULL,
  srv_addr    VARCHAR(255) NULL,
  port        INT NULL,
  lan_ip      VARCHAR(64) NULL,
  lan_port    INT NULL,
  uid         VARCHAR(128) NULL,
  pswd        VARCHAR(128) NULL,
  db_name     VARCHAR(128) NULL,
  update_date DATE NULL,
  PRIMARY KEY (id),
  KEY ix_wh_conn_ord (ord),
  KEY ix_wh_conn_srv_name (srv_name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8 COLLATE=utf8_general_ci;

-- A password rotation records each new password here, committed, before it changes the
-- server; it makes it current in wh_conn only after the server has taken it and a login
-- with it got in, and then deletes its rows. A row left behind belongs to a rotation that
-- ended half-way (its launcher was killed, its computer switched off): the server holds the
-- row's current password or this one, and the next launcher tries both and keeps the one
-- that gets in. conn_id is wh_conn.id; a launcher that finds a row of another rotation
-- whose owner still works (owner_node and owner_conn: the master server and its
-- connection id, expires_at the rotation's time limit by the master's clock) leaves it
-- alone. Launchers before this table never read it.
CREATE TABLE IF NOT EXISTS wh_conn_pending (
  conn_id     INT NOT NULL,
  pswd        VARCHAR(128) NOT NULL,
  rotation_id VARCHAR(64) NOT NULL,
  owner_node  VARCHAR(255) NOT NULL,
  owner_conn  BIGINT UNSIGNED NOT NULL,
  created_at  DATETIME NOT NULL,
  expires_at  DATETIME NOT NULL,
  PRIMARY KEY (conn_id),
  KEY ix_wh_conn_pending_rotation (rotation_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8 COLLATE=utf8_general_ci;

-- Applications for access from the internet, one row per MAC address. The launcher files
-- them with REPLACE, so the key on mac_addr makes a new application replace the old one.
-- authorized: NULL undecided, 1 granted, anything else refused (set by an administrator).
CREATE TABLE IF NOT EXISTS authorized_client (
  apply_id      INT NULL,
  mac_addr      VARCHAR(64) NOT NULL,
  computer_name VARCHAR(1024) NULL,
  computer_note VARCHAR(1024) NULL,
  apply_date    DATETIME NULL,
  authorized    INT NULL DEFAULT NULL,
  PRIMARY KEY (mac_addr),
  KEY ix_authorized_client_apply_id (apply_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8 COLLATE=utf8_general_ci;

-- The launcher's account: rows of the three tables and nothing else. REPLACE needs INSERT
-- and DELETE; the process list shows an account its own connections without PROCESS.
-- The password is set through a statement prepared from a quoted copy of the variable,
-- inside a procedure that exists only while the script runs (MySQL has no anonymous
-- blocks). MySQL gets the native password method: its default since 8.0 is one that the
-- launcher's client library cannot speak. A run that stops at the missing password leaves
-- the procedure behind; the next run replaces it.
DROP PROCEDURE IF EXISTS qvx_wh_info.qvx_set_launcher_account;
DELIMITER //
CREATE PROCEDURE qvx_wh_info.qvx_set_launcher_account()
BEGIN
  DECLARE method VARCHAR(64) DEFAULT '';
  IF @qvxadm_password IS NULL OR @qvxadm_password = '' THEN
    SIGNAL SQLSTATE '45000'
      SET MESSAGE_TEXT = 'Set @qvxadm_password to the launcher account''s password first';
  END IF;
  IF VERSION() NOT LIKE '%MariaDB%' THEN
    SET method = 'WITH mysql_native_password ';
  END IF;
  SET @qvx_account_sql = CONCAT('CREATE USER IF NOT EXISTS ''qvxadm''@''%'' IDENTIFIED ', method,
                                'BY ', QUOTE(@qvxadm_password));
  PREPARE qvx_account_stmt FROM @qvx_account_sql;
  EXECUTE qvx_account_stmt;
  DEALLOCATE PREPARE qvx_account_stmt;
  SET @qvx_account_sql = CONCAT('ALTER USER ''qvxadm''@''%'' IDENTIFIED ', method,
                                'BY ', QUOTE(@qvxadm_password));
  PREPARE qvx_account_stmt FROM @qvx_account_sql;
  EXECUTE qvx_account_stmt;
  DEALLOCATE PREPARE qvx_account_stmt;
  SET @qvx_account_sql = NULL;
END //
DELIMITER ;
CALL qvx_wh_info.qvx_set_launcher_account();
DROP PROCEDURE qvx_wh_info.qvx_set_launcher_account;

GRANT SELECT, INSERT, UPDATE, DELETE ON qvx_wh_info.files_data TO 'qvxadm'@'%';
GRANT SELECT, INSERT, UPDATE, DELETE ON qvx_wh_info.wh_conn TO 'qvxadm'@'%';
GRANT SELECT, INSERT, UPDATE, DELETE ON qvx_wh_info.authorized_client TO 'qvxadm'@'%';
GRANT SELECT, INSERT, UPDATE, DELETE ON qvx_wh_info.wh_conn_pending TO 'qvxadm'@'%';

-- ---- The computers of the site and the signed decisions on them -----------------------
-- Added later than the tables above: a server set up before keeps working with older and
-- newer launchers alike, and running this script again adds what is missing.

-- What every launcher reports of itself, one row per computer. computer_id is a hash of the
-- machine's own installation identity (MachineGuid on Windows), so a computer keeps its row
-- across restarts, renames and new network adapters; the raw identity is never stored.
-- last_seen is refreshed every ten minutes while a launcher runs.
CREATE TABLE IF NOT EXISTS client_report (
  computer_id   CHAR(64) NOT NULL,
  computer_name VARCHAR(255) NULL,
  mac_addrs     VARCHAR(1024) NULL,
  win_user      VARCHAR(255) NULL,
  app_version   VARCHAR(50) NULL,
  sign_state    VARCHAR(100) NULL,
  master_addr   VARCHAR(64) NULL,
  in_lan        TINYINT NULL,
  last_error    VARCHAR(1024) NULL,
  last_error_at DATETIME NULL,
  first_start   DATETIME NULL,
  last_start    DATETIME NULL,
  last_seen     DATETIME NULL,
  PRIMARY KEY (computer_id),
  KEY ix_client_report_last_seen (last_seen)
) ENGINE=InnoDB DEFAULT CHARSET=utf8 COLLATE=utf8_general_ci;

-- Per computer and warehouse: the installed package's version and the last entry with its
-- outcome ("" when it opened the client, otherwise the reason it did not).
CREATE TABLE IF NOT EXISTS client_report_wh (
  computer_id  CHAR(64) NOT NULL,
  wh_name      VARCHAR(100) NOT NULL,
  pkg_version  VARCHAR(50) NULL,
  last_entry   DATETIME NULL,
  last_outcome VARCHAR(1024) NULL,
  PRIMARY KEY (computer_id, wh_name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8 COLLATE=utf8_general_ci;

-- The administrator's decisions on authorized_client, each signed with the publishing key
-- over the MAC address, the decision and its time (decided_at, "yyyy-mm-dd hh:nn:ss").
-- authorized_client.authorized keeps the decision for older launchers. The row whose
-- mac_addr is "*" is the site's signed statement whether approvals must be signed.
CREATE TABLE IF NOT EXISTS client_approval (
  mac_addr   VARCHAR(64) NOT NULL,
  authorized INT NOT NULL,
  decided_at VARCHAR(19) NOT NULL,
  key_id     VARCHAR(32) NOT NULL,
  signature  VARCHAR(255) NOT NULL,
  PRIMARY KEY (mac_addr)
) ENGINE=InnoDB DEFAULT CHARSET=utf8 COLLATE=utf8_general_ci;

-- The report is written and refreshed, never deleted; a decision is replaced by the next.
GRANT SELECT, INSERT, UPDATE ON qvx_wh_info.client_report TO 'qvxadm'@'%';
GRANT SELECT, INSERT, UPDATE ON qvx_wh_info.client_report_wh TO 'qvxadm'@'%';
GRANT SELECT, INSERT, UPDATE, DELETE ON qvx_wh_info.client_approval TO 'qvxadm'@'%';
