-- The tables of schema version 1 as the 0.3.0 release made them, with
-- records of every kind written through its API: re-stored records
-- (versions above 1), tombstones (r-2, p-4, i-4), a record erased and made
-- again (r-3), a package whose recipient is erased (p-2), an inactive item
-- (i-2), and a batch (r-4, p-3, i-3 and the erase of p-4). Made by pg_dump
-- 15 (--schema --no-owner --no-privileges --inserts) with its comments and
-- psql commands left out; service_v030 stands for the schema's name.
SET statement_timeout = 0;
SET lock_timeout = 0;
SET idle_in_transaction_session_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SELECT pg_catalog.set_config('search_path', '', false);
SET check_function_bodies = false;
SET xmloption = content;
SET client_min_messages = warning;
SET row_security = off;
CREATE SCHEMA service_v030;
CREATE FUNCTION service_v030.refuse_write(stored bigint, erased boolean) RETURNS bigint
    LANGUAGE plpgsql
    AS $$ BEGIN RAISE EXCEPTION '%', coalesce(stored::text, '') USING ERRCODE = 'SV409', DETAIL = CASE WHEN erased THEN 'erased' ELSE 'stored' END; END $$;
CREATE SEQUENCE service_v030.first_store
    START WITH 1
    INCREMENT BY 1
    NO MINVALUE
    NO MAXVALUE
    CACHE 1;
SET default_tablespace = '';
SET default_table_access_method = heap;
CREATE TABLE service_v030.items (
    key bytea NOT NULL,
    seq bigint NOT NULL,
    erased boolean DEFAULT false NOT NULL,
    owner_key bytea NOT NULL,
    id text NOT NULL,
    package_id text NOT NULL,
    name text NOT NULL,
    detail_1 text,
    detail_2 text,
    active boolean NOT NULL,
    version bigint NOT NULL
);
CREATE TABLE service_v030.packages (
    key bytea NOT NULL,
    seq bigint NOT NULL,
    erased boolean DEFAULT false NOT NULL,
    owner_key bytea NOT NULL,
    id text NOT NULL,
    recipient_id text NOT NULL,
    status text,
    note text,
    labels text[] NOT NULL,
    version bigint NOT NULL
);
CREATE TABLE service_v030.recipients (
    key bytea NOT NULL,
    seq bigint NOT NULL,
    erased boolean DEFAULT false NOT NULL,
    id text NOT NULL,
    project_item_id text,
    detail_a text,
    detail_b text,
    handle text,
    handle_number text,
    data_flags text[] NOT NULL,
    contact_check_confirmed boolean NOT NULL,
    contact_check_value text,
    extra_slot_value text,
    version bigint NOT NULL,
    extra_1 text,
    extra_2 text,
    extra_3 text,
    list_a text[] NOT NULL,
    list_b text[] NOT NULL
);
CREATE TABLE service_v030.schema_version (
    version integer NOT NULL
);
INSERT INTO service_v030.items VALUES ('\xf105b11df43d5d321f5c773ef904af979024887b4d2b0fab699387f59e2ff01e', 11, false, '\x1dee6e3ec67dc8033b3363d93f46f1affea85aa403abe01a03fc6c21cbff1c15', 'i-1', 'p-1', 'Lamp', 'd1', NULL, true, 1);
INSERT INTO service_v030.items VALUES ('\xb49a40f47ff38b672a86e70156a7a8c1d23d5c78135caf14ffc85832c6744955', 12, false, '\x1dee6e3ec67dc8033b3363d93f46f1affea85aa403abe01a03fc6c21cbff1c15', 'i-2', 'p-1', 'Shade, blue', NULL, 'd2', false, 2);
INSERT INTO service_v030.items VALUES ('\x7d32e1cd40bc6bbabcf2cc7f183b45d27346a7399271a2efd32c8942afd669e1', 14, true, '\x', 'i-4', '', '', NULL, NULL, false, 2);
INSERT INTO service_v030.items VALUES ('\xbd7fbef667882f7d70e07177d8a29884a7e2133f6eb3cf339b0f9a70f104713e', 17, false, '\x094f5333853b2f386477c4e46cb8aec3e0c611be46ebd7381d034e95eb72a7b4', 'i-3', 'p-3', 'Chair', NULL, NULL, true, 1);
INSERT INTO service_v030.packages VALUES ('\xb97db4a9f43296157fb1a5d38cebdac478d0e91ed7b8dc1ae2effe1e29e64354', 8, false, '\x211fc184341de0bdabb38d88129aa4eb4217eee7270933f6485c01a7922307c3', 'p-2', 'r-2', 'Sent', NULL, '{}', 1);
INSERT INTO service_v030.packages VALUES ('\x1dee6e3ec67dc8033b3363d93f46f1affea85aa403abe01a03fc6c21cbff1c15', 7, false, '\xa5fa777a3dc67268caea6eea038ba14177e360dba84e1db44e738dbae137e7ef', 'p-1', 'r-1', 'Shipped', 'left at door', '{fragile,"x\"y"}', 2);
INSERT INTO service_v030.packages VALUES ('\x094f5333853b2f386477c4e46cb8aec3e0c611be46ebd7381d034e95eb72a7b4', 16, false, '\x1623f23b0e2e5cc81b23ee4df527ea797f1192bac3fd669cd936fe7f62507bd6', 'p-3', 'r-4', 'Not Shipped', NULL, '{}', 1);
INSERT INTO service_v030.packages VALUES ('\x99df86594a989227b8e6259f70b08976812537c20486717a3d0158788155b1f0', 9, true, '\x', 'p-4', '', NULL, NULL, '{}', 2);
INSERT INTO service_v030.recipients VALUES ('\xa5fa777a3dc67268caea6eea038ba14177e360dba84e1db44e738dbae137e7ef', 1, false, 'r-1', 'pi-1', 'a', NULL, 'Zoë "Z" O''Neil\', '9', '{stale,"a,b {c}"}', true, 'checked', 'slot', 3, 'e1', NULL, '', '{x}', '{}');
INSERT INTO service_v030.recipients VALUES ('\x211fc184341de0bdabb38d88129aa4eb4217eee7270933f6485c01a7922307c3', 3, true, 'r-2', NULL, NULL, NULL, NULL, NULL, '{}', false, NULL, NULL, 3, NULL, NULL, NULL, '{}', '{}');
INSERT INTO service_v030.recipients VALUES ('\x1623f23b0e2e5cc81b23ee4df527ea797f1192bac3fd669cd936fe7f62507bd6', 15, false, 'r-4', NULL, NULL, NULL, 'four', NULL, '{}', false, NULL, NULL, 1, NULL, NULL, NULL, '{}', '{}');
INSERT INTO service_v030.recipients VALUES ('\xbcd2e296b5bce29af8a2a324467716ab175ee60440fcfdcb77cb39e5f3b236f0', 18, false, 'r-3', NULL, NULL, NULL, 'three again', NULL, '{}', false, NULL, NULL, 3, NULL, NULL, NULL, '{}', '{}');
INSERT INTO service_v030.schema_version VALUES (1);
SELECT pg_catalog.setval('service_v030.first_store', 18, true);
ALTER TABLE ONLY service_v030.items
    ADD CONSTRAINT items_pkey PRIMARY KEY (key);
ALTER TABLE ONLY service_v030.packages
    ADD CONSTRAINT packages_pkey PRIMARY KEY (key);
ALTER TABLE ONLY service_v030.recipients
    ADD CONSTRAINT recipients_pkey PRIMARY KEY (key);
CREATE INDEX items_owner_key_seq_idx ON service_v030.items USING btree (owner_key, seq) WHERE active;
CREATE INDEX items_seq_idx ON service_v030.items USING btree (seq) WHERE (NOT erased);
CREATE INDEX packages_owner_key_seq_idx ON service_v030.packages USING btree (owner_key, seq);
CREATE INDEX packages_seq_idx ON service_v030.packages USING btree (seq) WHERE (NOT erased);
CREATE INDEX recipients_seq_idx ON service_v030.recipients USING btree (seq) WHERE (NOT erased);
